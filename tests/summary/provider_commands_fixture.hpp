#pragma once
// The model-list and Ollama commands through the real dispatcher, with a ProviderServices over fake
// hosts registered as managed state, events recorded through App::listen, and a clock the test
// moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/event_emitter.hpp"
#include "summary/commands.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace qv::summary::testing {

struct Answer {
    bool ok = false;
    std::string text;  // the JSON text of the result or of the rejection
    Json json() const { return Json::parse(text); }
    std::string error() const {
        auto j = json();
        return j.is_string() ? j.get<std::string>() : "<not a string: " + text + ">";
    }
};

struct RecordedEvent {
    std::string name;
    Json payload;
};

class ProviderCommands : public ::testing::Test {
protected:
    // Builds the App and the services; tests adjust hosts and limits before the first call.
    void SetUp() override {
        qv::log::install();
        auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
        ASSERT_TRUE(built);
        app = std::move(*built);
        register_commands(table);
        for (const char* name :
             {ollama::DOWNLOAD_PROGRESS_EVENT, ollama::DOWNLOAD_COMPLETE_EVENT, ollama::DOWNLOAD_ERROR_EVENT})
            handles.push_back(app->listen(name, [this, name](const Json& payload) {
                {
                    std::lock_guard lock(events_mutex);
                    events.push_back({name, payload});
                }
                events_cv.notify_all();
            }));
    }

    // Registers the services once, over these hosts and Ollama settings.
    ProviderServices& services(ProviderHosts hosts, ollama::OllamaConfig config = {}) {
        auto s = std::make_shared<ProviderServices>(std::make_shared<shell::AppEventEmitter>(*app),
                                                    std::move(hosts), std::move(config),
                                                    [this] { return start + offset(); });
        app->manage<ProviderServices>(s);
        return *s;
    }

    Answer call(const std::string& name, Json payload = Json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::Call c;
        c.command = name;
        c.payload = std::move(payload);
        c.resolver = std::make_shared<shell::Resolver>(name, [promise](bool ok, std::string text) {
            promise->set_value({ok, std::move(text)});
        });
        EXPECT_TRUE(shell::dispatch(table, *app, c)) << name;
        return future.get();
    }
    // Starts a call and answers its future.
    std::future<Answer> start_call(const std::string& name, Json payload) {
        return std::async(std::launch::async, [this, name, payload] { return call(name, payload); });
    }

    std::vector<RecordedEvent> recorded() {
        std::lock_guard lock(events_mutex);
        return events;
    }
    // Waits until `n` events were recorded; false after a generous limit.
    bool wait_for_events(std::size_t n) {
        std::unique_lock lock(events_mutex);
        return events_cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
    }

    void advance(std::chrono::seconds d) { offset_ns += std::chrono::nanoseconds(d).count(); }

    static std::string log_text() {
        const auto& setup = qv::log::install();
        return setup.file ? qv::test::read_file(*setup.file) : std::string();
    }

    std::unique_ptr<shell::App> app;
    shell::CommandTable table;

private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns.load()); }

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_ns{0};
    std::vector<shell::ListenHandle> handles;
    std::mutex events_mutex;  // guards events
    std::condition_variable events_cv;
    std::vector<RecordedEvent> events;
};

}  // namespace qv::summary::testing
