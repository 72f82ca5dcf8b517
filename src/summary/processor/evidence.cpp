// Decision and action-item checks of the report against the transcript.
#include "summary/processor/evidence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "summary/processor/markdown.hpp"

namespace qv::summary::processor {

namespace {

using Words = std::vector<std::string>;

// In seconds, both ends included: a row citing 120 can be backed by transcript rows at 105 to 135.
constexpr std::uint32_t TIME_TOLERANCE = 15;
// In seconds around the requester's row; used to find who was asked when no name precedes the
// request.
constexpr std::uint32_t NEARBY_TOLERANCE = 30;
// The share of a quotation's words that must be found in order. Up to six words all must match,
// since 5 of 6 is 0.83; with seven, one may be missing, since 6 of 7 is 0.86.
constexpr double QUOTE_SHARE = 0.85;
// Shorter quotations are dropped before the comparison, as a word or two could match almost
// anywhere.
constexpr std::size_t FEWEST_QUOTE_WORDS = 3;

constexpr const char* NO_ITEMS_PASSED = "No items passed the quote checks.";
constexpr const char* DECISIONS_NOTE =
    "_Evidence not verified ({}) — quote, speaker or claim checks failed; compare these with the recording "
    "before "
    "relying on them:_";
constexpr const char* ACTIONS_NOTE =
    "_Evidence not verified ({}) — quote, speaker or claim checks failed; compare these with the recording "
    "before "
    "acting:_";

// Phrases that mark a quotation as asking someone else to act. They decide which owner rule
// `window_backs` applies, and the words before the earliest one are searched for the name of the
// person asked.
const std::vector<std::vector<std::string_view>>& request_phrases() {
    static const std::vector<std::vector<std::string_view>> phrases = {
        {"tu", "peux"},        {"peux", "tu"},     {"tu", "pourrais"},   {"pourrais", "tu"},
        {"vous", "pouvez"},    {"pouvez", "vous"}, {"vous", "pourriez"}, {"pourriez", "vous"},
        {"faut", "que", "tu"}, {"can", "you"},     {"could", "you"},
    };
    return phrases;
}

constexpr std::array<std::string_view, 4> SECOND_PERSON = {"vous", "toi", "you", "tu"};
// A negation spoken within the checked stretch but absent from the quotation rejects the match.
constexpr std::array<std::string_view, 8> NEGATIONS = {"ne",    "pas",   "not",    "rien",
                                                       "aucun", "never", "jamais", "aucune"};
// Words that make a statement tentative. The French "peut être" is two words and is looked for
// separately in `window_backs`.
constexpr std::array<std::string_view, 15> HEDGES = {
    "would",    "maybe",    "serait",   "should",   "devrait",  "devriez",  "perhaps",  "faudrait",
    "pourrait", "devrions", "aimerais", "aimerait", "voudrais", "voudrait", "pourrions"};

// When the claim uses a word of `claim`, the spoken window must contain a word of `window`.
struct TimeWords {
    std::vector<std::string_view> claim;
    std::vector<std::string_view> window;
};

// The groups cross languages, because report and recording may differ: a claim with "friday" is
// backed by a spoken "vendredi".
const std::vector<TimeWords>& time_words() {
    static const std::vector<TimeWords> table = {
        {{"week", "semaine", "weekend"}, {"semaine", "week", "weekend"}},
        {{"month", "mois"}, {"mois", "month"}},
        {{"asap", "urgent", "urgently", "immediately"}, {"vite", "urgent", "asap", "immédiatement", "suite"}},
        {{"deadline", "échéance"}, {"avant", "deadline", "échéance", "jusqu"}},
        {{"tonight", "evening", "soir", "soirée"}, {"soir", "soirée", "tonight", "evening"}},
        {{"today", "aujourd"}, {"aujourd", "today"}},
        {{"tomorrow", "demain"}, {"demain", "tomorrow"}},
        {{"monday", "lundi", "montag", "lunedì"}, {"lundi", "monday", "montag", "lunedì"}},
        {{"tuesday", "mardi", "dienstag", "martedì"}, {"mardi", "tuesday", "dienstag", "martedì"}},
        {{"wednesday", "mercredi", "mittwoch", "mercoledì"},
         {"mercredi", "wednesday", "mittwoch", "mercoledì"}},
        {{"thursday", "jeudi", "donnerstag", "giovedì"}, {"jeudi", "thursday", "donnerstag", "giovedì"}},
        {{"friday", "vendredi", "freitag", "venerdì"}, {"vendredi", "friday", "freitag", "venerdì"}},
        {{"saturday", "samedi", "samstag", "sabato"}, {"samedi", "saturday", "samstag", "sabato"}},
        {{"sunday", "dimanche", "sonntag", "domenica"}, {"dimanche", "sunday", "sonntag", "domenica"}},
    };
    return table;
}

template <class Range>
bool has_any(const Words& w, const Range& list) {
    return std::any_of(w.begin(), w.end(), [&](const std::string& x) {
        return std::find(list.begin(), list.end(), x) != list.end();
    });
}

bool has(const Words& w, std::string_view word) { return std::find(w.begin(), w.end(), word) != w.end(); }

// The first position at which `phrase` occurs in `w` as consecutive words.
std::optional<std::size_t> phrase_at(const Words& w, const std::vector<std::string_view>& phrase) {
    // Without this check a window shorter than the phrase would still be handled by the loop
    // bound; with it the short case is plain.
    if (w.size() < phrase.size()) return std::nullopt;
    for (std::size_t i = 0; i + phrase.size() <= w.size(); ++i) {
        bool all = true;
        for (std::size_t k = 0; k < phrase.size() && all; ++k) all = w[i + k] == phrase[k];
        if (all) return i;
    }
    return std::nullopt;
}

bool is_table_line(std::string_view line) { return trim_start(line).starts_with('|'); }

// Judges by the characters alone, so "|---|:-:|" is a separator, and so is a row of empty cells.
bool is_separator_line(std::string_view line) {
    const std::string_view t = trim_start(line);
    return t.starts_with('|') && std::all_of(t.begin(), t.end(), [](char c) {
               return c == '|' || c == '-' || c == ':' || c == ' ';
           });
}

std::string_view strip_pipes(std::string_view t) {
    while (t.starts_with('|')) t.remove_prefix(1);
    while (t.ends_with('|')) t.remove_suffix(1);
    return t;
}

std::string owner_cell(std::string_view row) {
    std::string_view t = trim(row);
    while (t.starts_with('|')) t.remove_prefix(1);
    return std::string(t.substr(0, t.find('|')));
}

// Copies the stretches between matches and puts `with` in place of each match; without a match the
// text comes back unchanged.
std::string replace_all_matches(std::string_view text, const Regex& re, std::string_view with) {
    std::string out;
    std::size_t at = 0;
    for (const Match& m : re.find_all(text)) {
        out.append(text.substr(at, m.begin() - at));
        out.append(with);
        at = m.end();
    }
    out.append(text.substr(at));
    return out;
}

// Leaves what the row itself asserts. The owner cell of an action row, the quotations and the time
// marks go, so that a figure inside a quotation or a timestamp is not checked as a claimed figure.
// They are replaced by a space to keep neighbouring words apart.
std::string claim_text(std::string_view row, bool action) {
    std::string_view t = trim(row);
    if (action && t.starts_with('|')) {
        t = strip_pipes(t);
        const std::size_t bar = t.find('|');
        // A row with a single cell has an owner and no claim, so the claim is empty.
        t = bar == std::string_view::npos ? std::string_view() : t.substr(bar + 1);
    }
    std::string without_quotes = replace_all_matches(t, quotation_regex(), " ");
    return replace_all_matches(without_quotes, time_text_regex(), " ");
}

// Returns the first of groups 1 to 3 that took part in the match. With none the result is empty
// and falls under the fewest-words rule.
std::string_view quotation_inner(const Match& m, std::string_view row) {
    for (std::size_t g = 1; g <= 3; ++g)
        if (m.has(g)) return m.str(row, g);
    return {};
}

// Finds the times a row cites as evidence. Outside a table the whole row counts. In a table the
// last non-empty cell is taken, and if it has no time, the cells that hold a quotation. A clock
// time in a task cell, such as a meeting hour, is thus not mistaken for a citation when the last
// cell has one.
std::vector<std::uint32_t> cited_times(std::string_view row) {
    const std::string_view t = trim(row);
    if (!t.starts_with('|')) return row_times(row);
    std::vector<std::string_view> cells;
    std::string_view inner = strip_pipes(t);
    for (std::size_t start = 0;;) {
        const std::size_t bar = inner.find('|', start);
        std::string_view cell = trim(inner.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (!cell.empty()) cells.push_back(cell);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (cells.empty()) return {};
    std::vector<std::uint32_t> times = row_times(cells.back());
    if (!times.empty()) return times;
    for (std::string_view cell : cells) {
        if (!quotation_regex().is_match(cell)) continue;
        auto more = row_times(cell);
        times.insert(times.end(), more.begin(), more.end());
    }
    return times;
}

bool near_any(std::uint32_t seconds, const std::vector<std::uint32_t>& times, std::uint32_t tolerance) {
    return std::any_of(times.begin(), times.end(), [&](std::uint32_t t) {
        // The smaller value is subtracted from the larger because the seconds are unsigned and a
        // negative difference would wrap to a huge number.
        return (seconds > t ? seconds - t : t - seconds) <= tolerance;
    });
}

// Every claimed figure needs an equal spoken one; one spoken figure may serve several claims.
// Units are compared loosely: a claimed "20%" accepts a bare spoken "20", but a claimed bare "20"
// does not accept "20%".
bool figures_backed(const std::vector<Figure>& claims, const std::vector<Figure>& spoken) {
    if (claims.empty()) return true;
    if (spoken.empty()) return false;
    for (const Figure& c : claims) {
        const bool found = std::any_of(spoken.begin(), spoken.end(), [&](const Figure& s) {
            if (!same_value(c.value, s.value)) return false;
            if (!c.unit) return s.unit != Unit::Percent;
            return !s.unit || s.unit == c.unit;
        });
        if (!found) return false;
    }
    return true;
}

// Word index at which the sentence holding word `first` begins, in the window's joined text.
std::size_t sentence_start(const std::vector<const Spoken*>& window, std::size_t first) {
    // The rows are joined because a sentence may run from the first row into the second.
    std::string joined;
    for (const Spoken* r : window) {
        if (!joined.empty()) joined += ' ';
        joined += r->text;
    }
    std::size_t total = 0, start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find_first_of(".!?;", start);
        end = end == std::string::npos ? joined.size() : end + 1;
        const std::size_t count = words(std::string_view(joined).substr(start, end - start)).size();
        // `total` is the number of words before this piece. For "Ok. We ship on Friday." and
        // `first` 2, the piece "Ok." brings `total` to 1, and the next piece of four words reaches
        // past 2, so the sentence begins at word 1.
        if (total + count > first) return total;
        total += count;
        if (end >= joined.size()) break;
        start = end;
    }
    return first;
}

// What `window_backs` needs to know of one quotation. It refers to the words without owning them,
// so it must not outlive the list in `row_is_backed_by_transcript`.
struct QuoteCheck {
    const Words& quote;
    bool request;
    bool second_person;
};

// Whether the window starting at row `i` backs the quotation.
bool window_backs(const QuoteCheck& q, const std::vector<Spoken>& rows, std::size_t i,
                  const std::vector<std::uint32_t>& times, const Words& claim_words, bool action,
                  std::string_view row) {
    // The window is this row alone at first. The checks below run from text match to meaning and
    // then to ownership, and the first that fails rejects the window.
    const Spoken& r = rows[i];
    std::vector<const Spoken*> window = {&r};
    Words w = r.words;
    const double denom = static_cast<double>(std::max<std::size_t>(q.quote.size(), 1));
    auto match = in_order_match(q.quote, w);
    double ratio = static_cast<double>(match.first) / denom;
    // A speaker's sentence can be split over two rows. The next row joins if the first falls
    // short, the speaker is the same and that row is also near a cited time; more than two rows
    // are never joined.
    if (ratio < QUOTE_SHARE && i + 1 < rows.size() && rows[i + 1].speaker == r.speaker &&
        near_any(rows[i + 1].seconds, times, TIME_TOLERANCE)) {
        window.push_back(&rows[i + 1]);
        w.insert(w.end(), rows[i + 1].words.begin(), rows[i + 1].words.end());
        match = in_order_match(q.quote, w);
        ratio = static_cast<double>(match.first) / denom;
    }
    if (ratio < QUOTE_SHARE || match.second.empty()) return false;

    const std::size_t first = match.second.front(), last = match.second.back();
    // The scan starts at the beginning of the sentence, so that a negation spoken before the
    // quoted part is seen as well.
    const std::size_t from = std::min(first, sentence_start(window, first));
    // For the quotation "we will ship friday" and the spoken "we will not ship friday" all four
    // words match in order, yet "not" stands among them and is missing from the quotation, so the
    // window is refused.
    for (std::size_t k = from; k <= last && k < w.size(); ++k)
        if (std::find(NEGATIONS.begin(), NEGATIONS.end(), w[k]) != NEGATIONS.end() && !has(q.quote, w[k]))
            return false;

    // Hedges are looked for in the whole window, not just in the quoted stretch. Requests are
    // exempt, since asking politely often uses such words and is still a request.
    bool hedged = has_any(w, HEDGES);
    for (std::size_t k = 0; k + 1 < w.size() && !hedged; ++k) hedged = w[k] == "peut" && w[k + 1] == "être";
    if (hedged && !q.request) return false;

    // Each time group the claim touches must be heard in this window: a claim with "tomorrow"
    // fails if neither "tomorrow" nor "demain" is spoken here, even if a neighbouring row has it.
    if (!claim_words.empty())
        for (const TimeWords& tw : time_words())
            if (has_any(claim_words, tw.claim) && !has_any(w, tw.window)) return false;

    const bool question = std::any_of(window.begin(), window.end(),
                                      [](const Spoken* s) { return trim_end(s->text).ends_with('?'); });
    // A decision needs no owner, so it is settled here: a question does not count as a decision.
    if (!action) return !question;

    const std::string owner = owner_cell(row);
    // Without a request the speaker commits to the task, so the owner must be the speaker. A
    // question, or a quotation that addresses someone else, is no such commitment.
    if (!q.request) {
        if (question || q.second_person) return false;
        return names_speaker(owner, r.speaker);
    }
    const std::string& requester = r.speaker;
    // In a request the task goes to another person, so an unknown requester, or one who is also
    // the owner, cannot back the row.
    if (is_unknown_speaker(requester) || names_speaker(owner, requester)) return false;
    // The earliest phrase in the spoken words is used whatever its place in the table. In "anna
    // can you send it" it begins at word 1, which leaves "anna" as the prefix. Without a phrase
    // the prefix stays empty.
    std::optional<std::size_t> earliest;
    for (const auto& phrase : request_phrases())
        if (auto at = phrase_at(w, phrase); at && (!earliest || *at < *earliest)) earliest = at;
    std::string prefix;
    for (std::size_t k = 0; earliest && k < *earliest; ++k) {
        if (!prefix.empty()) prefix += ' ';
        prefix += w[k];
    }
    std::vector<std::string> named;
    // Candidates come from the speakers of the whole transcript, as the person addressed may speak
    // much later. The list holds no name twice, so its size is the number of different people
    // named.
    for (const Spoken& s : rows)
        if (!is_unknown_speaker(s.speaker) && names_speaker(prefix, s.speaker) &&
            std::find(named.begin(), named.end(), s.speaker) == named.end())
            named.push_back(s.speaker);
    // A single name settles who was asked. Several names leave it open, and the row is refused
    // rather than guessed.
    if (named.size() == 1) return names_speaker(owner, named.front());
    if (named.size() > 1) return false;
    // With no name spoken, the person asked is taken from the conversation: the one other known
    // speaker within 30 seconds of the request. For a request at 100 this looks at rows from 70 to
    // 130; two such speakers, or none, refuse the row.
    std::vector<std::string> nearby;
    for (const Spoken& s : rows)
        if (!is_unknown_speaker(s.speaker) && s.speaker != requester &&
            near_any(s.seconds, {r.seconds}, NEARBY_TOLERANCE) &&
            std::find(nearby.begin(), nearby.end(), s.speaker) == nearby.end())
            nearby.push_back(s.speaker);
    return nearby.size() == 1 && names_speaker(owner, nearby.front());
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (final_newline) out += '\n';
    return out;
}

std::vector<std::string> to_strings(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view l : split_lines(text)) out.emplace_back(l);
    return out;
}

// Checks the entries under the first decisions heading and moves unbacked ones below a note in the
// same section. Nothing is deleted from the entries, so a reader can still compare them with the
// recording. Without such a heading, without lines under it or without a failed entry the report
// is returned as it came.
std::string decisions_pass(std::string_view report, const std::vector<Spoken>& rows) {
    const std::vector<std::string> lines = to_strings(report);
    const std::vector<std::string_view> names = {"key decisions", "decisions"};
    std::size_t h = 0;
    while (h < lines.size() && !(is_heading_like(lines[h]) && heading_is(lines[h], names))) ++h;
    if (h == lines.size()) return std::string(report);
    std::size_t end = h + 1;
    while (end < lines.size() && !is_heading_like(lines[end])) ++end;
    if (end == h + 1) return std::string(report);

    std::vector<std::string> stayed, headers, moved;
    std::size_t passed = 0;
    bool table_moved = false;
    for (std::size_t i = h + 1; i < end; ++i) {
        const std::string& line = lines[i];
        const std::string_view t = trim_start(line);
        bool entry = false, table_entry = false;
        if (is_table_line(line)) {
            // A table's header row has no mark of its own and is recognised by the separator on
            // the next line. Both lines stay unchecked and are remembered so that they can head
            // the moved rows too.
            if (is_separator_line(line) || (i + 1 < lines.size() && is_separator_line(lines[i + 1]))) {
                stayed.push_back(line);
                headers.push_back(line);
                continue;
            }
            entry = table_entry = true;
        } else if (t.starts_with("- ") || t.starts_with("* ")) {
            entry = true;
        } else if (const std::size_t dot = t.find(". "); dot != std::string_view::npos && dot > 0) {
            // Numbered entries have digits alone before the first ". ": "12. Ship it" is an entry,
            // "Note. Ship it" is plain text.
            const std::string_view number = t.substr(0, dot);
            entry = std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        }
        // Plain text and blank lines make no checkable claim and stay.
        if (!entry) {
            stayed.push_back(line);
        } else if (row_is_backed_by_transcript(line, rows, false)) {
            stayed.push_back(line);
            ++passed;
        } else {
            moved.push_back(line);
            table_moved = table_moved || table_entry;
        }
    }
    if (moved.empty()) return std::string(report);

    // With no entry left, the table's header lines would stand as an empty table above the note; they
    // go with the moved rows, which repeat them below it.
    if (passed == 0 && table_moved)
        std::erase_if(stayed, [](const std::string& l) { return is_table_line(l); });
    while (!stayed.empty() && trim(stayed.back()).empty()) stayed.pop_back();
    // The section is put together anew: heading, what stayed, the note with the number moved, the
    // moved entries, then the rest of the report from the next heading on.
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h) + 1);
    out.insert(out.end(), stayed.begin(), stayed.end());
    if (passed == 0) {
        out.emplace_back();
        out.emplace_back(NO_ITEMS_PASSED);
    }
    out.emplace_back();
    out.push_back(fmt::format(fmt::runtime(DECISIONS_NOTE), moved.size()));
    out.emplace_back();
    // Moved table rows need their header lines to be read as a table; moved list entries do not.
    if (table_moved) out.insert(out.end(), headers.begin(), headers.end());
    out.insert(out.end(), moved.begin(), moved.end());
    out.emplace_back();
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
    return join_lines(out, report.ends_with('\n'));
}

// Works on the first table under the action items heading; list entries in that section are not
// checked. `stop` ends at the next heading or at the first non-table line after the table, and
// what follows is appended unchanged.
std::string action_items_pass(std::string_view report, const std::vector<Spoken>& rows) {
    const std::vector<std::string> lines = to_strings(report);
    const bool final_newline = report.ends_with('\n');
    std::size_t h = 0;
    while (h < lines.size() && !(is_heading_like(lines[h]) && heading_is(lines[h], {"action items"}))) ++h;
    if (h == lines.size()) return std::string(report);

    std::vector<std::string> kept, moved;
    std::size_t kept_table_lines = 0, table_number = 0, stop = h + 1;
    bool table_seen = false;
    for (; stop < lines.size(); ++stop) {
        const std::string& line = lines[stop];
        if (is_heading_like(line)) break;
        if (!is_table_line(line)) {
            if (table_seen) break;
            kept.push_back(line);
            continue;
        }
        table_seen = true;
        ++table_number;
        // The first two table lines are taken as header and separator and are kept without a
        // check. A count of three kept table lines therefore stands for at least one line beyond
        // them.
        if (table_number <= 2 || is_separator_line(line) || row_is_backed_by_transcript(line, rows, true)) {
            kept.push_back(line);
            ++kept_table_lines;
        } else {
            moved.push_back(line);
        }
    }
    if (moved.empty()) return join_lines(lines, final_newline);

    // No data row kept: the header and separator would stand as an empty table; the moved rows below
    // the note repeat them.
    if (kept_table_lines < 3) std::erase_if(kept, [](const std::string& l) { return is_table_line(l); });
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h) + 1);
    out.insert(out.end(), kept.begin(), kept.end());
    if (kept_table_lines < 3) {
        out.emplace_back();
        out.emplace_back(NO_ITEMS_PASSED);
    }
    out.emplace_back();
    out.push_back(fmt::format(fmt::runtime(ACTIONS_NOTE), moved.size()));
    out.emplace_back();
    // Looked up in the original lines, because `kept` may just have lost them. A row can move from
    // the third table line on, so header and separator both exist whenever this is reached.
    std::size_t header = h + 1;
    while (header < lines.size() && !is_table_line(lines[header])) ++header;
    std::size_t separator = header + 1;
    while (separator < lines.size() && !is_table_line(lines[separator])) ++separator;
    out.push_back(header < lines.size() ? lines[header] : std::string());
    out.push_back(separator < lines.size() ? lines[separator] : std::string());
    out.insert(out.end(), moved.begin(), moved.end());
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(stop), lines.end());
    return join_lines(out, final_newline);
}

}  // namespace

// Bold lines count as headings because reports may use them in place of "#". The length test keeps
// a bare "****" from passing, as its opening and closing marks would be all there is.
bool is_heading_like(std::string_view line) {
    const std::string_view t = trim(line);
    if (t.empty()) return false;
    return t.starts_with('#') || (t.size() > 4 && t.starts_with("**") && t.ends_with("**"));
}

// A row is backed when it cites a time, its figures were spoken near that time and one of its
// quotations passes `window_backs`. A missing time or usable quotation means not backed, so a row
// has to prove itself.
bool row_is_backed_by_transcript(std::string_view row, const std::vector<Spoken>& rows, bool action) {
    const std::vector<std::uint32_t> times = cited_times(row);
    if (times.empty()) return false;

    const std::string claim = claim_text(row, action);
    const std::vector<Figure> claim_figures = figures_at(claim);
    // Figures are gathered from all rows near the cited times, a wider range than the quotation's
    // window, because the number may be said in a neighbouring row. This runs before the costlier
    // quotation search.
    if (!claim_figures.empty()) {
        std::vector<Figure> spoken;
        for (const Spoken& r : rows)
            if (near_any(r.seconds, times, TIME_TOLERANCE)) {
                auto f = figures_at(r.text);
                spoken.insert(spoken.end(), f.begin(), f.end());
            }
        if (!figures_backed(claim_figures, spoken)) return false;
    }

    std::vector<Words> quotes;
    for (const Match& m : quotation_regex().find_all(row)) {
        Words q = words(quotation_inner(m, row));
        if (q.size() >= FEWEST_QUOTE_WORDS) quotes.push_back(std::move(q));
    }
    if (quotes.empty()) return false;

    const Words claim_words = words(claim);
    // One backed quotation is enough. Each is tried at every row near a cited time, and the first
    // window that passes ends the search.
    for (const Words& q : quotes) {
        bool request = false;
        for (const auto& phrase : request_phrases()) request = request || phrase_at(q, phrase).has_value();
        // The second-person flag matters for actions that are not requests; decisions and requests
        // do not use it.
        const QuoteCheck check{q, request, has_any(q, SECOND_PERSON)};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!near_any(rows[i].seconds, times, TIME_TOLERANCE)) continue;
            if (window_backs(check, rows, i, times, claim_words, action, row)) return true;
        }
    }
    return false;
}

std::string keep_supported_action_items(std::string_view report, std::string_view transcript) {
    // The transcript is parsed once and both passes read the same rows.
    const std::vector<Spoken> rows = parse_spoken(transcript);
    // The action pass must take this result and not the original report, or the moved decisions
    // would be lost.
    const std::string decided = decisions_pass(report, rows);
    return action_items_pass(decided, rows);
}

}  // namespace qv::summary::processor
