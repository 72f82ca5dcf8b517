#pragma once
// The data commands through the real dispatcher, over a migrated SQLite file in a fresh folder, with
// the secret store's in-memory double, one recordings folder and a counting stand-in for the local
// LLM server's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/commands.hpp"
#include "database/manager.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "support/memory_secret_store.hpp"
#include "support/db_rows.hpp"
#include "support/test_env.hpp"

namespace qv::test {

using qv::Json;

struct Answer {
    bool ok = false;
    std::string text;  // the JSON text of the result or of the rejection
    Json json() const { return Json::parse(text); }
    // The rejection's error string.
    std::string error() const {
        auto j = json();
        return j.is_string() ? j.get<std::string>() : "<not a string: " + text + ">";
    }
};

inline Json line(std::string id, std::string text, Json extra = Json::object()) {
    Json j = {{"id", std::move(id)}, {"text", std::move(text)}, {"timestamp", "10:00:01"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
}

struct DataCommands : ::testing::Test {
    void SetUp() override {
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        ASSERT_TRUE(built);
        app = std::move(*built);
        auto m = qv::database::DatabaseManager::open_in(db_dir);
        ASSERT_TRUE(m) << m.error().to_string();
        app->manage(std::make_shared<qv::state::AppState>(std::move(*m)));
        services->secrets = secrets;
        services->recordings_roots = [this] { return roots; };
        services->shutdown_sidecar_gracefully = [this] { ++sidecar_shutdowns; };
        app->manage(services);
        qv::api::register_commands(table);
    }

    Answer call(const std::string& name, Json payload) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        qv::shell::Call c;
        c.command = name;
        c.payload = std::move(payload);
        c.resolver = std::make_shared<qv::shell::Resolver>(name, [promise](bool ok, std::string text) {
            promise->set_value({ok, std::move(text)});
        });
        EXPECT_TRUE(qv::shell::dispatch(table, *app, c)) << name;
        return future.get();
    }

    // Saves the lines and answers the new meeting id.
    std::string save(const Json& lines, Json extra = Json::object()) {
        Json payload = {{"meetingTitle", "Weekly sync"}, {"transcripts", lines}};
        for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
        auto a = call("api_save_transcript", payload);
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? a.json().value("meeting_id", "") : "";
    }

    void exec(const std::string& sql) {
        auto conn = app->state<qv::state::AppState>()->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        auto r = conn->get().execute_script(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Every row as its values joined by "|"; NULL as "NULL".
    std::vector<std::string> rows(const std::string& sql) { return db_rows(app->state<qv::state::AppState>()->db_manager.pool(), sql); }
    std::string count(const std::string& table_name) {
        return rows("SELECT COUNT(*) FROM " + table_name).at(0);
    }

    std::filesystem::path db_dir = qv::test::make_temp_dir("db");
    std::unique_ptr<qv::shell::App> app;
    qv::shell::CommandTable table;
    std::shared_ptr<qv::test::MemorySecretStore> secrets = std::make_shared<qv::test::MemorySecretStore>();
    std::vector<std::filesystem::path> roots = {qv::test::make_temp_dir("recordings")};
    std::atomic<int> sidecar_shutdowns{0};  // calls of the local LLM server's graceful shutdown
    std::shared_ptr<qv::api::ApiServices> services = std::make_shared<qv::api::ApiServices>();
};

}  // namespace qv::test
