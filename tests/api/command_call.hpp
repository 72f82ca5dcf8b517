#pragma once
// Calls one command through the real dispatcher and waits for its answer.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/json.hpp"

namespace qv::test {

struct CommandAnswer {
    bool ok = false;
    std::string text;  // the JSON text of the result or of the rejection
    Json json() const { return Json::parse(text); }
    // The rejection's error string.
    std::string error() const {
        auto j = json();
        return j.is_string() ? j.get<std::string>() : "<not a string: " + text + ">";
    }
};

inline CommandAnswer call_command(const shell::CommandTable& table, shell::App& app, const std::string& name,
                                  Json payload) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    shell::Call c;
    c.command = name;
    c.payload = std::move(payload);
    c.resolver = std::make_shared<shell::Resolver>(name, [promise](bool ok, std::string text) {
        promise->set_value({ok, std::move(text)});
    });
    EXPECT_TRUE(shell::dispatch(table, app, c)) << name;
    return future.get();
}

inline std::unique_ptr<shell::App> headless_app() {
    auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
    EXPECT_TRUE(built);
    return built ? std::move(*built) : nullptr;
}

}  // namespace qv::test
