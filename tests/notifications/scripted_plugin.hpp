#pragma once
// A headless application whose notification plugin records each show (or fails it), with the
// notification commands and the managed slot, for tests of the manager without a D-Bus server.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "notifications/commands.hpp"
#include "notifications/manager.hpp"
#include "shell/plugins.hpp"

namespace qv::test {

class ScriptedNotificationPlugin final : public shell::plugins::NotificationPlugin {
public:
    std::string name() const override { return "notification"; }
    expected<void, std::string> init(shell::App&) override { return {}; }
    bool handle(shell::App&, const std::string&, shell::Call&) override { return false; }
    bool permission_granted() const override { return true; }
    expected<void, std::string> show(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        if (!failure.empty()) return unexpected(failure);
        shown_.emplace_back(title, body);
        return {};
    }
    std::vector<std::pair<std::string, std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::string failure;  // set before use: show() fails with it

private:
    mutable std::mutex mutex_;  // guards shown_
    std::vector<std::pair<std::string, std::string>> shown_;
};

struct NotificationApp {
    NotificationApp() {
        auto plugin = std::make_unique<ScriptedNotificationPlugin>();
        notifier = plugin.get();
        auto built = shell::Builder()
                         .mode(shell::Mode::Headless)
                         .plugin(std::move(plugin))
                         .manage(slot)
                         .build(shell::Context{});
        EXPECT_TRUE(built) << built.error();
        app = std::move(*built);
        notifications::register_commands(table);
    }

    // Dispatches a command and waits for its answer: (resolved, the answer's JSON text).
    std::pair<bool, std::string> call(const std::string& command, Json payload = Json::object()) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        shell::Call c;
        c.command = command;
        c.payload = std::move(payload);
        c.resolver = std::make_shared<shell::Resolver>(command, [promise](bool ok, std::string text) {
            promise->set_value({ok, std::move(text)});
        });
        EXPECT_TRUE(shell::dispatch(table, *app, c)) << command;
        return future.get();
    }

    std::shared_ptr<notifications::NotificationManagerSlot> slot =
        std::make_shared<notifications::NotificationManagerSlot>();
    ScriptedNotificationPlugin* notifier = nullptr;
    std::unique_ptr<shell::App> app;
    shell::CommandTable table;
};

}  // namespace qv::test
