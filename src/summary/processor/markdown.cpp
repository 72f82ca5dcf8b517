/*
 * Cleans model replies, refuses those with nothing usable left, and shields quotations while a
 * text is rewritten. A reply first loses its closed reasoning blocks and an outer code fence; the
 * check for visible content then relies on that trimmed result. For a language pass, quotations
 * are swapped for placeholders that must each come back exactly once before they are put back. The
 * lookups for language name and report title stand apart from this path.
 */
#include "summary/processor/markdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "summary/processor/transcript.hpp"
#include "util/log.hpp"

namespace qv::summary::processor {

namespace {

constexpr const char* TARGET = PROCESSOR_LOG_TARGET;

// Counts matches that do not overlap. The needle must not be empty, or the search would stay at
// the same position forever.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace

const Regex& think_block_regex() {
    // The lazy body stops at the first closing tag, so text between two blocks survives, and the s
    // flag lets a block span lines. Nested blocks leave a remainder:
    // "<think>a<think>b</think>c</think>" becomes "c</think>", which think_marker_regex then
    // catches.
    static const Regex re(R"((?is)<think(?:ing)?(?:\s+[^>]*)?>.*?</think(?:ing)?\s*>)");
    return re;
}

const Regex& think_marker_regex() {
    static const Regex re(R"((?is)</?think(?:ing)?(?:\s+[^>]*)?>)");
    return re;
}

const Regex& quotation_regex() {
    // The custom raw string delimiter is needed because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    static const Regex re(R"re("([^"]{3,})"|“([^”]{3,})”|«\s*([^»]{3,}?)\s*»)re");
    return re;
}

CleanedMarkdown clean_llm_markdown_detailed(std::string_view input) {
    std::string removed;
    std::size_t at = 0;
    for (const Match& m : think_block_regex().find_all(input)) {
        removed.append(input.substr(at, m.begin() - at));
        at = m.end();
    }
    removed.append(input.substr(at));
    CleanedMarkdown out;
    // Compared before trimming and fence removal, so neither of those counts as a change.
    out.changed = removed != input;
    std::string_view t = trim(removed);
    if (t.size() >= 4 && t.ends_with("```")) {
        static constexpr std::array<std::string_view, 4> openings = {"```markdown\n", "```\n",
                                                                     "```markdown\r\n", "```\r\n"};
        for (std::string_view open : openings) {
            // The length test keeps the closing fence from overlapping the opening one. For
            // "```markdown\n# A\n```", 19 bytes less 12 and 3 leave "# A\n", trimmed to "# A".
            // Fences with another language tag stay.
            if (t.size() >= open.size() + 3 && t.starts_with(open)) {
                t = trim(t.substr(open.size(), t.size() - open.size() - 3));
                break;
            }
        }
    }
    out.text = std::string(t);
    // This only logs, and logs lengths rather than content; the text is still returned, and
    // require_visible_markdown is what turns a leftover marker into an error.
    if (think_marker_regex().is_match(out.text))
        log::warn(TARGET, "LLM output contains an unterminated reasoning marker raw_len={} sanitized_len={}",
                  input.size(), out.text.size());
    return out;
}

expected<void, std::string> require_visible_markdown(std::string_view label, std::string_view text) {
    if (think_marker_regex().is_match(text))
        return unexpected(fmt::format("{} contained an unterminated reasoning marker", label));
    // Tests for strictly empty text, so whitespace alone passes unless it was trimmed beforehand.
    if (text.empty())
        return unexpected(
            fmt::format("{} returned no visible summary content after reasoning removal", label));
    return {};
}

std::optional<std::string> language_name_from_code(std::string_view code) {
    std::string c(code);
    for (char& ch : c) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch == '_') ch = '-';
    }
    if (c == "zh-tw") return "Traditional Chinese";
    if (c == "zh-cn") return "Chinese";
    // Without a hyphen, find gives npos and the whole code is the primary subtag. Regions other
    // than the two above are ignored: "de-AT" gives "German".
    const std::string_view primary = std::string_view(c).substr(0, c.find('-'));
    // Exactly two characters: two ASCII bytes are the only two-character subtags the table knows.
    if (primary.size() != 2) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> names = {{
        {"en", "English"},    {"zh", "Chinese"},    {"de", "German"},    {"es", "Spanish"},
        {"ru", "Russian"},    {"ko", "Korean"},     {"fr", "French"},    {"ja", "Japanese"},
        {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},   {"nl", "Dutch"},
        {"pl", "Polish"},     {"ar", "Arabic"},     {"hi", "Hindi"},     {"ta", "Tamil"},
        {"tr", "Turkish"},    {"vi", "Vietnamese"}, {"th", "Thai"},      {"uk", "Ukrainian"},
        {"sv", "Swedish"},    {"cs", "Czech"},      {"da", "Danish"},    {"fi", "Finnish"},
        {"el", "Greek"},      {"he", "Hebrew"},     {"hu", "Hungarian"}, {"no", "Norwegian"},
        {"ro", "Romanian"},
    }};
    for (const auto& [subtag, name] : names)
        if (subtag == primary) return std::string(name);
    return std::nullopt;
}

std::optional<std::string> extract_meeting_name_from_markdown(std::string_view report) {
    for (std::string_view line : split_lines(report)) {
        // "## " headings do not match. The first match decides, so a bare "# " line gives an empty
        // name, not nullopt.
        if (!line.starts_with("# ")) continue;
        while (line.starts_with("# ")) line.remove_prefix(2);
        return std::string(trim(line));
    }
    return std::nullopt;
}

ProtectedQuotes ProtectedQuotes::make(std::string_view text) {
    ProtectedQuotes p;
    // Picks the lowest number whose prefix is absent from the text: if "SM_QUOTE_0_" already
    // occurs, 1 is used. No quotation can then contain a placeholder.
    std::size_t nonce = 0;
    while (text.find(fmt::format("SM_QUOTE_{}_", nonce)) != std::string_view::npos) ++nonce;
    std::size_t at = 0;
    for (const Match& m : quotation_regex().find_all(text)) {
        p.text_.append(text.substr(at, m.begin() - at));
        // The closing backtick keeps placeholder 1 from matching inside placeholder 10 when
        // restore counts them.
        std::string placeholder = fmt::format("`SM_QUOTE_{}_{}`", nonce, p.quotes_.size());
        p.text_ += placeholder;
        p.quotes_.emplace_back(std::move(placeholder), std::string(m.str(text)));
        at = m.end();
    }
    p.text_.append(text.substr(at));
    return p;
}

// All placeholders are counted before any is replaced, so a refused reply yields no partial text.
// Their order may differ from the source, as a translation can move quotations.
expected<std::string, std::string> ProtectedQuotes::restore(std::string_view reply) const {
    for (const auto& [placeholder, quote] : quotes_)
        if (count_occurrences(reply, placeholder) != 1) return unexpected(std::string(QUOTATION_CHANGED));
    std::string out(reply);
    for (const auto& [placeholder, quote] : quotes_) {
        const std::size_t at = out.find(placeholder);
        out.replace(at, placeholder.size(), quote);
    }
    return out;
}

}  // namespace qv::summary::processor
