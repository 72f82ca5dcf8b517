#pragma once
// Calls a command through the real dispatcher as a page would, for suites that drive a command
// table over an App: the answer is whether the call resolved, and its JSON text.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "shell/commands.hpp"

namespace qv::test {

using CallAnswer = std::pair<bool, std::string>;

// Dispatches at once; the future holds the answer when the command has finished.
inline std::future<CallAnswer> start_call(const qv::shell::CommandTable& table, qv::shell::App& app,
                                          const std::string& name, qv::shell::Json payload) {
    auto promise = std::make_shared<std::promise<CallAnswer>>();
    auto future = promise->get_future();
    qv::shell::Call c;
    c.command = name;
    c.payload = std::move(payload);
    c.resolver = std::make_shared<qv::shell::Resolver>(name, [promise](bool ok, std::string text) {
        promise->set_value({ok, std::move(text)});
    });
    EXPECT_TRUE(qv::shell::dispatch(table, app, c)) << name;
    return future;
}

}  // namespace qv::test
