#pragma once
// The report template: its sections, the validation rules and the two texts the final-report prompt
// and the English cache are built from.
//
//   auto t = validate_and_parse_template(text);   // "Failed to parse template JSON: ..." or a rule
//   t->to_markdown_structure();                   // "# <Add Title here>\n\n**Summary**\n\n..."
//   t->to_section_instructions();                 // one "- **For the '...' section:** ...." line each
//
// JSON reading: keys matched exactly, other keys ignored, a missing required key, a duplicate key or
// a value of the wrong type is a reader error; nothing but white space may follow the value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::summary::templates {

struct TemplateSection {
    std::string title;
    std::string instruction;
    std::string format;  // "paragraph", "list" or "string"; checked on load, used by no prompt
    std::optional<std::string> item_format;
    std::optional<std::string> example_item_format;  // used only when item_format is absent
};

struct Template {
    std::string name;
    std::string description;
    std::vector<TemplateSection> sections;

    // The first broken rule's message, or nothing.
    expected<void, std::string> validate() const;
    std::string to_markdown_structure() const;
    std::string to_section_instructions() const;
};

expected<Template, std::string> validate_and_parse_template(std::string_view json_text);

// The built-in template texts, by id ("daily_standup", "standard_meeting"), or nothing.
std::optional<std::string_view> builtin_template_text(std::string_view id);

}  // namespace qv::summary::templates
