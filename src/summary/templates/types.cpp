/*
 * Turns template JSON into a checked Template and renders a Template as prompt text.
 * validate_and_parse_template drives the reading: strict parsing, then read_template, which calls
 * read_section for each array element, then validate; the first failure ends the run. The two
 * built-in texts are plain JSON and take the same path as a file from disk. Nothing here changes
 * shared state, and the two rendering methods do not validate, so they expect a Template that has
 * already passed.
 */
#include "summary/templates/types.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace qv::summary::templates {

namespace {

// Inside the raw string, "\n" stays a backslash and an n; the JSON parser turns it into a line
// break later. The text is parsed and validated on each load, so an edit that breaks a rule shows
// up only at run time.
constexpr std::string_view DAILY_STANDUP = R"JSON({
  "name": "Daily Standup",
  "description": "Time-boxed daily updates for engineering/product teams.",
  "sections": [
    {"title": "Date", "instruction": "YYYY-MM-DD", "format": "string"},
    {"title": "Attendees", "instruction": "List of participants present", "format": "list"},
    {"title": "Yesterday", "instruction": "What I completed yesterday (short bullets)", "format": "list",
     "example_item_format": "| **Owner** | **Completed Work** |\n| --- | --- |"},
    {"title": "Today", "instruction": "Planned work for today (short bullets)", "format": "list",
     "example_item_format": "| **Owner** | **Planned Work** |\n| --- | --- |"},
    {"title": "Blockers", "instruction": "Any impediments and owner if known", "format": "list",
     "item_format": "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |"},
    {"title": "Notes", "instruction": "Optional quick notes or announcements", "format": "paragraph"}
  ]
})JSON";

// Only "Action Items" carries an item format, so it is the one section here that gets a second
// line from to_section_instructions.
constexpr std::string_view STANDARD_MEETING = R"JSON({
  "name": "Standard Meeting Notes",
  "description": "A standard template for general meetings, focusing on key outcomes and actions.",
  "sections": [
    {"title": "Summary", "instruction": "Provide a brief, one-paragraph executive summary of the entire meeting.",
     "format": "paragraph"},
    {"title": "Key Decisions", "instruction": "List only decisions the participants actually agreed on; a question or a wish is not a decision. For each, copy the exact spoken words from the transcript inside double quotes, in the original language, never a paraphrase or translation, and add the [mm:ss] of that line.",
     "format": "list"},
    {"title": "Action Items", "instruction": "List only tasks someone actually committed to or was asked to do in the transcript, with their owner and due date. In the Reference Transcript Segment column, copy the exact spoken words from the transcript inside double quotes, in the original language, never a paraphrase or translation. Add the [mm:ss] of that line. If nobody committed to anything, write a single row saying so.",
     "format": "list",
     "item_format": "| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |\n| --- | --- | --- | --- | --- |"},
    {"title": "Discussion Highlights", "instruction": "Summarize the main topics of discussion, key arguments, and important insights.",
     "format": "paragraph"}
  ]
})JSON";

// Reads the keys one after another and returns the first error, so a section with several faults
// reports just one.
expected<TemplateSection, std::string> read_section(const Json& value) {
    auto r = json::RecordReader::open(
        value, {"title", "instruction", "format", "item_format", "example_item_format"},
        "struct TemplateSection");
    if (!r) return unexpected(std::move(r).error());
    TemplateSection s;
    auto title = r->get<std::string>("title");
    if (!title) return unexpected(std::move(title).error());
    auto instruction = r->get<std::string>("instruction");
    if (!instruction) return unexpected(std::move(instruction).error());
    auto format = r->get<std::string>("format");
    if (!format) return unexpected(std::move(format).error());
    // The optional type makes this key and the next one not required; when absent, the field stays
    // empty and no error is raised.
    auto item = r->get<std::optional<std::string>>("item_format");
    if (!item) return unexpected(std::move(item).error());
    auto example = r->get<std::optional<std::string>>("example_item_format");
    if (!example) return unexpected(std::move(example).error());
    // The values are matched to fields by position. The first three are all strings, so a changed
    // order in TemplateSection would still compile and put the texts in the wrong fields.
    return TemplateSection{std::move(*title), std::move(*instruction), std::move(*format), std::move(*item),
                           std::move(*example)};
}

expected<Template, std::string> read_template(const Json& value) {
    auto r = json::RecordReader::open(value, {"name", "description", "sections"}, "struct Template");
    if (!r) return unexpected(std::move(r).error());
    auto name = r->get<std::string>("name");
    if (!name) return unexpected(std::move(name).error());
    auto description = r->get<std::string>("description");
    if (!description) return unexpected(std::move(description).error());
    // Fetched as raw JSON so that each element can go through read_section; the missing-key and
    // wrong-type errors are therefore raised by hand.
    const Json* sections = r->find("sections");
    if (sections == nullptr) return unexpected(json::missing_field("sections"));
    if (!sections->is_array()) return unexpected(json::invalid_type(*sections, "a sequence"));
    // An empty array passes this reader; validate refuses it afterwards.
    Template t{std::move(*name), std::move(*description), {}};
    for (const Json& item : *sections) {
        auto s = read_section(item);
        // One bad section rejects the whole template, and its error text is passed on without the
        // section's position.
        if (!s) return unexpected(std::move(s).error());
        t.sections.push_back(std::move(*s));
    }
    return t;
}

}  // namespace

// The checks run from the template down to its sections, in order, and stop at the first broken
// rule. Empty means zero length: a name of one space passes.
expected<void, std::string> Template::validate() const {
    if (name.empty()) return unexpected(std::string("Template name cannot be empty"));
    if (description.empty()) return unexpected(std::string("Template description cannot be empty"));
    if (sections.empty()) return unexpected(std::string("Template must have at least one section"));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const TemplateSection& s = sections[i];
        // With no title to show, the message gives the index, counted from 0: a second section
        // without a title is reported as "Section 1 has empty title".
        if (s.title.empty()) return unexpected(fmt::format("Section {} has empty title", i));
        if (s.instruction.empty())
            return unexpected(fmt::format("Section '{}' has empty instruction", s.title));
        // The comparison is exact, so "List" or "list " is refused.
        if (s.format != "paragraph" && s.format != "list" && s.format != "string")
            return unexpected(
                fmt::format("Section '{}' has invalid format '{}'. Must be 'paragraph', 'list', or 'string'",
                            s.title, s.format));
    }
    return {};
}

// Titles are copied as they are, in template order. Sections "Date" and "Notes" give the heading
// followed by "**Date**" and "**Notes**", each with a blank line after it.
std::string Template::to_markdown_structure() const {
    std::string out = "# <Add Title here>\n\n";
    for (const TemplateSection& s : sections) out += "**" + s.title + "**\n\n";
    return out;
}

std::string Template::to_section_instructions() const {
    std::string out =
        "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a "
        "concise, "
        "descriptive title for the meeting.\n";
    for (const TemplateSection& s : sections) {
        out += fmt::format("- **For the '{}' section:** {}.\n", s.title, s.instruction);
        // Presence decides, not content: an item_format holding an empty string still wins over
        // example_item_format. Both branches are fields of the section, so the reference binds to
        // one of them without a copy.
        const std::optional<std::string>& item = s.item_format ? s.item_format : s.example_item_format;
        // A format with a line break is written as it stands, so a table header and its divider
        // row span two lines between the backticks.
        if (item) out += fmt::format("  - Items in this section should follow the format: `{}`.\n", *item);
    }
    return out;
}

// Syntax and shape errors get the "Failed to parse template JSON: " prefix, while a broken rule
// from validate is returned bare. Missing "name" is therefore prefixed, but an empty "name"
// answers just "Template name cannot be empty".
expected<Template, std::string> validate_and_parse_template(std::string_view json_text) {
    auto value = json::parse_strict(json_text);
    if (!value) return unexpected("Failed to parse template JSON: " + value.error());
    auto t = read_template(*value);
    if (!t) return unexpected("Failed to parse template JSON: " + t.error());
    if (auto ok = t->validate(); !ok) return unexpected(std::move(ok).error());
    return t;
}

// The views point at constants that live as long as the program, so callers may keep them. A new
// id must also be added to the starting list in list_template_ids.
std::optional<std::string_view> builtin_template_text(std::string_view id) {
    if (id == "daily_standup") return DAILY_STANDUP;
    if (id == "standard_meeting") return STANDARD_MEETING;
    return std::nullopt;
}

}  // namespace qv::summary::templates
