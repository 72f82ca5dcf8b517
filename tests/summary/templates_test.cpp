// Report templates: the built-in texts and the two prompt renderings byte for byte, the validation
// rules, the lookup order without fallback past a broken file, the listing, and the three commands
// through the real dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/command_call.hpp"
#include "summary/template_commands.hpp"
#include "summary/templates/loader.hpp"
#include "summary/templates/types.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::summary;
using namespace qv::summary::templates;

// Meets every validation rule with a single section. Its name and description differ from the
// built-ins', so a test can tell which source a template came from.
constexpr const char* VALID =
    R"({"name":"Custom","description":"Mine","sections":[{"title":"T","instruction":"I","format":"list"}]})";

// Gives each test an empty custom folder and a new resource folder. Lookup goes through the custom
// folder, then the resource folder, then the built-in texts.
class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        qv::log::install();
        // This is the folder the code under test really reads, and the next line deletes it with
        // all it holds. The tests therefore need an environment whose configuration home is
        // disposable.
        custom = *custom_templates_dir();
        fs::remove_all(custom);
        bundled = qv::test::make_temp_dir("bundled");
        // Set through a free function, so the setting outlives the fixture object. Each test
        // replaces the folder of the one before.
        set_bundled_templates_dir(bundled);
    }
    // Creates the folder first, because SetUp removes the custom one. Putting the same name again
    // replaces the text, which the test of the broken file uses.
    void put(const fs::path& dir, const std::string& name, const std::string& text) {
        fs::create_directories(dir);
        qv::test::write_file(dir / name, text);
    }
    fs::path custom;
    fs::path bundled;
};

TEST(TemplateTexts, StandardMeetingRendersItsSkeletonAndInstructionsExactly) {
    auto t = get_template("standard_meeting");
    ASSERT_TRUE(t) << t.error();
    // The skeleton has the title line and then each section's title in bold, every one followed by
    // a blank line. Instructions and formats do not appear in it.
    EXPECT_EQ(t->to_markdown_structure(),
              "# <Add Title here>\n\n**Summary**\n\n**Key Decisions**\n\n**Action Items**\n\n**Discussion "
              "Highlights**\n\n");
    // The renderer puts a period after every instruction, whatever the instruction ends with, and
    // the expected text keeps that exactly. Only 'Action Items' has an item format, so only it
    // gets the indented line, and the line break inside the format is kept.
    EXPECT_EQ(
        t->to_section_instructions(),
        "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a "
        "concise, "
        "descriptive title for the meeting.\n"
        "- **For the 'Summary' section:** Provide a brief, one-paragraph executive summary of the entire "
        "meeting..\n"
        "- **For the 'Key Decisions' section:** List only decisions the participants actually agreed on; a "
        "question "
        "or a wish is not a decision. For each, copy the exact spoken words from the transcript inside "
        "double quotes, "
        "in the original language, never a paraphrase or translation, and add the [mm:ss] of that line..\n"
        "- **For the 'Action Items' section:** List only tasks someone actually committed to or was asked to "
        "do in "
        "the transcript, with their owner and due date. In the Reference Transcript Segment column, copy the "
        "exact "
        "spoken words from the transcript inside double quotes, in the original language, never a paraphrase "
        "or "
        "translation. Add the [mm:ss] of that line. If nobody committed to anything, write a single row "
        "saying so..\n"
        "  - Items in this section should follow the format: `| **Owner** | Task | Due | Reference "
        "Transcript "
        "Segment | Segment Time stamp |\n| --- | --- | --- | --- | --- |`.\n"
        "- **For the 'Discussion Highlights' section:** Summarize the main topics of discussion, key "
        "arguments, and "
        "important insights..\n");
}

TEST(TemplateTexts, DailyStandupPrefersItemFormatAndFallsBackToTheExample) {
    auto t = get_template("daily_standup");
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(t->sections.size(), 6u);
    const std::string s = t->to_section_instructions();
    // The text runs across the border of two sections, which shows that 'Date' has no item line
    // between its instruction and the next section.
    EXPECT_NE(s.find("- **For the 'Date' section:** YYYY-MM-DD.\n- **For the 'Attendees' section:**"),
              std::string::npos);
    EXPECT_NE(s.find("(short bullets).\n  - Items in this section should follow the format: `| **Owner** | "
                     "**Completed Work** |\n| --- | --- |`.\n"),
              std::string::npos);
    // Ends with the start of the 'Notes' section, so exactly one item line may follow the
    // blockers' instruction.
    EXPECT_NE(s.find("owner if known.\n  - Items in this section should follow the format: `| **Owner** | "
                     "**Blocker** | Impact |\n| --- | --- | --- |`.\n- **For the 'Notes'"),
              std::string::npos);

    // Both item forms given: only item_format is shown.
    auto both = validate_and_parse_template(
        R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"I","format":"list","item_format":"A","example_item_format":"B"}]})");
    ASSERT_TRUE(both) << both.error();
    // Compares from the section's start to the end of the text, so a second line showing "B" would
    // fail. If the section were missing, find would give npos and substr would throw.
    EXPECT_EQ(both->to_section_instructions().substr(both->to_section_instructions().find("- **For the 'T'")),
              "- **For the 'T' section:** I.\n  - Items in this section should follow the format: `A`.\n");
}

// Several inputs break more than one rule on purpose, to fix the order of the checks. With name,
// description and sections all empty, the name is reported. Section 'B' has an empty instruction
// and a bad format, and the instruction is reported. A name of one blank passes, so names are not
// trimmed. A section without a title is named by its index, counted from 0.
TEST(TemplateValidation, FirstBrokenRuleGivesTheMessage) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {"{}", "Failed to parse template JSON: missing field `name`"},
        {R"({"name":"n","name":"m","description":"d","sections":[]})",
         "Failed to parse template JSON: duplicate field `name`"},
        {R"({"name":"","description":"","sections":[]})", "Template name cannot be empty"},
        {R"({"name":" ","description":"","sections":[]})", "Template description cannot be empty"},
        {R"({"name":"n","description":"d","sections":[]})", "Template must have at least one section"},
        {R"({"name":"n","description":"d","sections":[{"title":"","instruction":"","format":"x"}]})",
         "Section 0 has empty title"},
        {R"({"name":"n","description":"d","sections":[{"title":"A","instruction":"i","format":"list"},{"title":"B","instruction":"","format":"x"}]})",
         "Section 'B' has empty instruction"},
        {R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"i","format":"List"}]})",
         "Section 'T' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
    };
    for (const Case& c : cases) {
        auto t = validate_and_parse_template(c.json);
        // Stops here if the input was accepted, as error() is meaningful only after a failure.
        ASSERT_FALSE(t) << c.json;
        EXPECT_EQ(t.error(), c.error) << c.json;
    }
    // An unknown key is ignored, and an optional field given as null is accepted like a missing
    // one.
    auto extra = validate_and_parse_template(
        R"({"name":"n","description":"d","x":1,"sections":[{"title":"T","instruction":"i","format":"string","item_format":null}]})");
    EXPECT_TRUE(extra) << extra.error();
    // Text after the closing brace makes the whole input invalid, even though the object before it
    // is fine.
    EXPECT_FALSE(validate_and_parse_template(std::string(VALID) + " x"));
}

TEST_F(Templates, CustomFileWinsAndABrokenOneHidesTheBuiltIn) {
    put(custom, "standard_meeting.json", VALID);
    auto t = get_template("standard_meeting");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name, "Custom");
    auto list = list_templates();
    // Still two entries: the custom file takes the place of the built-in with its id and adds
    // none. The list is ordered by id, so standard_meeting is at index 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, "standard_meeting");
    EXPECT_EQ(list[1].description, "Mine");

    put(custom, "standard_meeting.json",
        R"({"name":"x","description":"","sections":[{"title":"T","instruction":"I","format":"list"}]})");
    put(bundled, "standard_meeting.json", VALID);  // not reached: the custom file decides
    // The error is the validation message of the custom file, not "not found". A file that can be
    // read but is invalid ends the lookup, even with a valid one in the next folder.
    EXPECT_EQ(get_template("standard_meeting").error(), "Template description cannot be empty");
    list = list_templates();
    // The listing loads each id by the same lookup and drops those that fail, so the built-in is
    // hidden here too.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "daily_standup");
}

// The counterpart of the broken file above: one that cannot be read as text does not end the
// lookup, which goes on to the next source.
TEST_F(Templates, UnreadableCustomFileFallsBackToTheResourceFolder) {
    put(custom, "daily_standup.json", "{\"name\":\"\xff\"}");  // not UTF-8: treated as missing
    put(bundled, "daily_standup.json", VALID);
    auto t = get_template("daily_standup");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name, "Custom");
    // The file has to go first, as a directory cannot be created under a name that a file holds.
    fs::remove(bundled / "daily_standup.json");
    fs::create_directories(bundled / "daily_standup.json");  // a directory: also missing
    // With neither folder giving a readable file, the built-in text is reached.
    EXPECT_EQ(get_template("daily_standup")->name, "Daily Standup");
}

TEST_F(Templates, ListingTakesJsonFilesOfBothFoldersInByteOrder) {
    put(bundled, "a.json", VALID);
    // The extension is matched by case, so this file does not appear among the ids below.
    put(bundled, "Upper.JSON", VALID);
    put(bundled, ".json", VALID);
    put(custom, "Zed.json", VALID);
    put(custom, "a.json", "not json");
    // ".json" is longer than four bytes, so it lists the empty id.
    EXPECT_EQ(list_template_ids(),
              (std::vector<std::string>{"", "Zed", "a", "daily_standup", "standard_meeting"}));
    auto list = list_templates();  // the custom a.json wins the lookup and fails
    // Five ids less the failing "a" leaves four. "Zed" stays at index 1, behind the empty id.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].id, "Zed");
    // The resource folder holds a valid a.json, but the custom one is found first and its parse
    // error is the answer.
    EXPECT_TRUE(get_template("a").error().starts_with("Failed to parse template JSON: "))
        << get_template("a").error();
}

TEST_F(Templates, IdsThatAreNotPlainFileNamesAreNeverLookedUpInAFolder) {
    put(bundled, "x.json", VALID);
    fs::create_directories(bundled / "sub");
    put(bundled / "sub", "y.json", VALID);
    // Shows that the resource folder is in use, so the refusals below are due to the ids and not
    // to a folder that is not read.
    EXPECT_TRUE(get_template("x"));
    // The list of available ids has "x" but not "y": subfolders are not searched.
    EXPECT_EQ(get_template("sub/y").error(),
              "Template 'sub/y' not found. Available templates: daily_standup, standard_meeting, x");
    // The length is given because the constructor would otherwise stop at the zero byte and make
    // the id "x", which exists. The seven bytes are "x", the zero and ".json".
    EXPECT_FALSE(get_template(std::string("x\0.json", 7)));
    EXPECT_FALSE(get_template("../bundled/x"));
}

TEST_F(Templates, CommandsAnswerThroughTheDispatcher) {
    auto app = qv::test::headless_app();
    ASSERT_TRUE(app);
    // A table of its own with just the template commands, so no other part of the program has to
    // be registered.
    qv::shell::CommandTable table;
    register_template_commands(table);
    auto list = qv::test::call_command(table, *app, "api_list_templates", qv::Json::object());
    ASSERT_TRUE(list.ok) << list.text;
    // The text is the bare JSON result. The status in front of it, seen in the tests of the real
    // program, is not part of a dispatcher answer.
    EXPECT_EQ(
        list.text,
        R"([{"id":"daily_standup","name":"Daily Standup","description":"Time-boxed daily updates for engineering/product teams."},{"id":"standard_meeting","name":"Standard Meeting Notes","description":"A standard template for general meetings, focusing on key outcomes and actions."}])");
    auto details =
        qv::test::call_command(table, *app, "api_get_template_details", {{"templateId", "standard_meeting"}});
    // Sections are given as their titles only, in the template's order, without instructions or
    // formats.
    EXPECT_EQ(
        details.text,
        R"({"id":"standard_meeting","name":"Standard Meeting Notes","description":"A standard template for general meetings, focusing on key outcomes and actions.","sections":["Summary","Key Decisions","Action Items","Discussion Highlights"]})");
    auto missing = qv::test::call_command(table, *app, "api_get_template_details", {{"templateId", "nope"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(),
              "Template 'nope' not found. Available templates: daily_standup, standard_meeting");
    auto valid = qv::test::call_command(table, *app, "api_validate_template", {{"templateJson", VALID}});
    EXPECT_TRUE(valid.ok);
    // A valid template is answered with its name as a JSON string, hence the quotes inside the
    // expected text.
    EXPECT_EQ(valid.text, "\"Custom\"");
    auto empty = qv::test::call_command(table, *app, "api_validate_template", {{"templateJson", "{}"}});
    // The command passes the parser's message on unchanged, the same text the validation test
    // expects for "{}".
    EXPECT_EQ(empty.error(), "Failed to parse template JSON: missing field `name`");
}

}  // namespace
