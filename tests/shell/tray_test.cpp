// The headless tray keeps its menu model and hands activations to the handler.
#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace {

TEST(HeadlessTray, KeepsItsMenuModelAndReportsActivations) {
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    qv::shell::App& app = **built;
    std::vector<std::string> activated;
    qv::shell::TrayConfig config;
    config.id = "main-tray";
    config.tooltip = "Quorvantelix";
    config.menu.items = {qv::shell::MenuItem::item("start", "Start Recording"),
                         qv::shell::MenuItem::separator(), qv::shell::MenuItem::item("quit", "Quit")};
    config.on_menu_event = [&](const std::string& id) { activated.push_back(id); };
    auto tray = app.create_tray(config);
    ASSERT_TRUE(tray);
    // The refused second call must leave the first tray registered, which the lookup by id then
    // checks.
    EXPECT_FALSE(app.create_tray(config)) << "one tray per id";
    EXPECT_EQ(app.tray("main-tray"), *tray);

    // The new menu replaces the old one whole, so three items become one; the false passed here is
    // read back as enabled.
    ASSERT_TRUE((*tray)->set_menu({{qv::shell::MenuItem::item("stop", "Stop Recording", false)}}));
    auto menu = (*tray)->menu();
    ASSERT_EQ(menu.items.size(), 1u);
    EXPECT_EQ(menu.items[0].id, "stop");
    EXPECT_FALSE(menu.items[0].enabled);
    (*tray)->activate("stop");
    // The handler given at creation still gets the id after the menu change, even for a disabled
    // item, and has run by the time activate returns.
    EXPECT_EQ(activated, std::vector<std::string>{"stop"});
}

}  // namespace
