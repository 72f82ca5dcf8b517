// The template commands in the real program, headless, with empty configuration and resource
// folders: the two built-ins are the list, and a custom file is read on the next call.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(TemplatesInProgram, BuiltInsAreTheListAndCustomFilesCountFromTheNextCall) {
    // Templates are looked for below this folder. Being new and empty, it keeps any custom
    // templates of the user's own out of the list.
    const fs::path config = qv::test::make_temp_dir("config");
    qv::test::ProgramOptions options;
    options.env = {{"XDG_CONFIG_HOME", config.string()}};
    qv::test::HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();

    // The whole answer is compared, so the order of the templates and of their keys is fixed as
    // well.
    EXPECT_EQ(
        app.call("api_list_templates"),
        R"(200 [{"id":"daily_standup","name":"Daily Standup","description":"Time-boxed daily updates for engineering/product teams."},{"id":"standard_meeting","name":"Standard Meeting Notes","description":"A standard template for general meetings, focusing on key outcomes and actions."}])");
    const std::string missing = app.call("api_get_template_details", Json{{"templateId", "nope"}});
    EXPECT_NE(missing.find("Template 'nope' not found. Available templates: daily_standup, standard_meeting"),
              std::string::npos)
        << missing;
    // Format names are case-sensitive: "List" is refused where "list" would pass.
    const std::string list_format = app.call(
        "api_validate_template",
        Json{
            {"templateJson",
             R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"i","format":"List"}]})"}});
    EXPECT_NE(
        list_format.find("Section 'T' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"),
        std::string::npos)
        << list_format;

    // The program's own folder below the configuration home. The name has to match exactly, space
    // included, or the file is never found.
    const fs::path custom = config / "Quorvantelix v2" / "templates";
    // Created while the program is running, so a template folder looked up only at the start would
    // miss it.
    fs::create_directories(custom);
    // Everything but the empty description is valid, so just that one rule can be reported.
    qv::test::write_file(
        custom / "standard_meeting.json",
        R"({"name":"Mine","description":"","sections":[{"title":"T","instruction":"i","format":"list"}]})");
    // The broken custom file decides: its error comes back, and the built-in of the same id does
    // not step in.
    const std::string broken = app.call("api_get_template_details", Json{{"templateId", "standard_meeting"}});
    EXPECT_NE(broken.find("Template description cannot be empty"), std::string::npos) << broken;
    const Json list = app.result("api_list_templates");
    // The broken id is left out of the list instead of failing the call, so 2 - 1 = 1 remains.
    // ASSERT guards the index below, which is undefined past the end of a const array.
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "daily_standup");

    EXPECT_TRUE(app.program().wait_log("Bundled templates directory set to: ")) << app.log();
}

}  // namespace
