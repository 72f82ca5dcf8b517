#include "assets/acl.hpp"

#include <gtest/gtest.h>

namespace qv::assets::acl {
namespace {

TEST(Gate, DecidesPluginAndApplicationCallsOfTheMainWindow) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|set_title", true},     {"plugin:window|is_visible", true},
        {"plugin:window|close", false},        {"plugin:window|destroy", false},
        {"plugin:window|hide", false},         {"plugin:window|show", false},
        {"plugin:window|set_focus", false},    {"plugin:dialog|open", false},
        {"plugin:notification|notify", true},  {"plugin:fs|read_file", true},
        {"plugin:log|log", false},             {"plugin:image|new", false},
        {"plugin:webview|print", false},       {"plugin:app|version", true},
        {"plugin:app|app_hide", false},        {"plugin:store|load", true},
        {"plugin:resources|close", true},      {"plugin:path|resolve_directory", true},
        {"plugin:process|restart", true},      {"plugin:event|listen", true},
        {"plugin:fs|scope-app-index", true},   {"plugin:store", false},
        {"speaker_list_people", true},         {"api_get_auto_generate_setting", true},
    };
    for (const auto& c : cases) {
        Decision d = check(c.name, "main", true);
        EXPECT_EQ(d.allowed, c.allowed) << c.name;
        if (!c.allowed) {
            EXPECT_EQ(d.refusal, std::string("Command ") + c.name + " not allowed by ACL");
        }
    }
}

TEST(Gate, RefusesEveryCallFromAnotherWindowOrAPageNotOfTheEmbeddedAssets) {
    EXPECT_FALSE(check("plugin:app|version", "other", true).allowed);
    Decision remote = check("speaker_list_people", "main", false);
    EXPECT_FALSE(remote.allowed);
    EXPECT_EQ(remote.refusal, "Command speaker_list_people not allowed by ACL");
    EXPECT_FALSE(check("plugin:app|version", "main", false).allowed);
}

TEST(Gate, SplitsPluginNamesAndHoldsTheCompiledList) {
    CallName n = parse("plugin:fs|read_file");
    EXPECT_TRUE(n.is_plugin);
    EXPECT_EQ(n.plugin, "fs");
    EXPECT_EQ(n.command, "read_file");
    EXPECT_FALSE(parse("api_get_meetings").is_plugin);
    EXPECT_EQ(allowed_keys().size(), 142u);
    EXPECT_EQ(plugin_not_found_text("fs"), "plugin fs not found");
    EXPECT_EQ(command_not_found_text("api_get_auto_generate_setting"), "Command api_get_auto_generate_setting not found");
}

}  // namespace
}  // namespace qv::assets::acl
