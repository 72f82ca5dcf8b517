#pragma once
// The text functions every model reply goes through, and the report's language names and title.
//
//   clean_llm_markdown_detailed("<think>x</think>\n```markdown\n# A\n```") -> {"# A", true}
//   require_visible_markdown("Final summary", "")  -> "Final summary returned no visible summary ..."
//   language_name_from_code("zh_TW")               -> "Traditional Chinese"
//   extract_meeting_name_from_markdown("Notes\n\n# # Weekly sync ") -> "Weekly sync"
//
// ProtectedQuotes replaces each quotation of a text by a placeholder "`SM_QUOTE_<nonce>_<k>`" before
// a language pass and puts the quotations back afterwards, refusing a reply that dropped, repeated
// or altered any placeholder.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "summary/regex.hpp"
#include "util/expected.hpp"

namespace qv::summary::processor {

inline constexpr const char* PROCESSOR_LOG_TARGET = "app_lib::summary::processor";

inline constexpr const char* QUOTATION_CHANGED =
    "The language conversion changed or omitted a source quotation. The previous summary was preserved; "
    "retry "
    "the conversion.";

const Regex& think_block_regex();
const Regex& think_marker_regex();  // THINK_MARKER_REGEX
const Regex& quotation_regex();     // straight, curly and guillemet quotations of 3+ characters

struct CleanedMarkdown {
    std::string text;
    bool changed = false;  // reasoning blocks were removed
};

CleanedMarkdown clean_llm_markdown_detailed(std::string_view text);
expected<void, std::string> require_visible_markdown(std::string_view label, std::string_view text);
std::optional<std::string> language_name_from_code(std::string_view code);
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view report);

class ProtectedQuotes {
public:
    static ProtectedQuotes make(std::string_view text);  // ProtectedQuotes::new
    const std::string& text() const { return text_; }
    const std::vector<std::pair<std::string, std::string>>& quotes() const { return quotes_; }
    expected<std::string, std::string> restore(std::string_view reply) const;

private:
    std::string text_;
    std::vector<std::pair<std::string, std::string>> quotes_;  // (placeholder, quotation)
};

}  // namespace qv::summary::processor
