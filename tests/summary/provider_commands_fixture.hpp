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

#include "api/command_call.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/event_emitter.hpp"
#include "summary/commands.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace qv::summary::testing {

using Answer = qv::test::CommandAnswer;

struct RecordedEvent {
    std::string name;
    Json payload;
};

class ProviderCommands : public ::testing::Test {
protected:
    // Builds the App and the services; tests adjust hosts and limits before the first call.
    void SetUp() override {
        qv::log::install();
        app = qv::test::headless_app();
        ASSERT_TRUE(app);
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
        return qv::test::call_command(table, *app, name, std::move(payload));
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
