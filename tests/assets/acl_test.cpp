/*
 * Pins the allow list of plugin commands from two sides: is_allowed is asked about chosen names,
 * and allowed_keys is counted as a whole and per plugin. The chosen names catch a wrong decision
 * on one command, the counts a key added or lost elsewhere. A change to the granted commands may
 * therefore have to be carried into both tables.
 */
#include "assets/acl.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::assets::acl {
namespace {

TEST(AllowList, AdmitsWhatTheMainWindowMayCallAndNothingElse) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|set_title", true},
        {"plugin:window|is_visible", true},
        {"plugin:window|close", false},
        {"plugin:window|destroy", true},  // a page guarding the close lets it go ahead
        {"plugin:window|hide", false},
        {"plugin:window|show", false},
        {"plugin:window|set_focus", false},
        {"plugin:dialog|open", false},
        {"plugin:notification|notify", true},
        {"plugin:fs|read_file", true},
        {"plugin:log|log", false},
        {"plugin:image|new", false},
        {"plugin:webview|print", false},
        {"plugin:app|version", true},
        {"plugin:app|app_hide", false},
        {"plugin:store|load", true},
        {"plugin:resources|close", true},
        {"plugin:path|resolve_directory", true},
        {"plugin:process|restart", true},
        {"plugin:event|listen", true},
        {"plugin:fs|scope-app-index", true},
        {"plugin:store", false},
        {"plugin:store|", false},
        {"plugin:Store|get", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed(c.name), c.allowed) << c.name;
}

TEST(AllowList, HoldsTheResolvedKeysOfEveryGrantedPlugin) {
    auto keys = allowed_keys();
    EXPECT_EQ(keys.size(), 143u);
    std::map<std::string, int> per_plugin;
    for (auto key : keys) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // "plugin:" is 7 characters long, so for "plugin:fs|read_file" the bar stands at 9 and
        // substr(7, 2) gives "fs".
        per_plugin[std::string(key.substr(7, key.find('|') - 7))]++;
    }
    const std::map<std::string, int> expected = {
        {"app", 8},     {"event", 4},     {"fs", 26},    {"menu", 22}, {"notification", 16}, {"path", 8},
        {"process", 2}, {"resources", 1}, {"store", 14}, {"tray", 12}, {"window", 30}};
    // Comparing whole maps also fails on a plugin that the expected list does not name; its counts
    // add up to the 143 above.
    EXPECT_EQ(per_plugin, expected);
}

}  // namespace
}  // namespace qv::assets::acl
