#pragma once
// The CRM connector's commands through the real dispatcher over a migrated SQLite file, with a fake
// Talvoric server on HTTPS whose certificate comes from a CA made for this test process, and a
// clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crm_connector/commands.hpp"
#include "crm_connector/state.hpp"
#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "fakes/talvoric_server.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "support/dispatch.hpp"
#include "support/test_ca.hpp"
#include "support/db_rows.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::test {

using qv::Json;
using qv::fakes::TalvoricReply;

inline const std::string CONNECT = "/api/meetings/connect";
inline const std::string INGEST = "/api/meetings/ingest";
inline const std::string TOKEN = "tok_live_0123456789abcdefSECRET";
inline const std::string WORKSPACE = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
inline const std::string REMOTE_ID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline const std::string UNCONFIRMED =
    "Talvoric may already have received this snapshot. Review and retry this exact snapshot to confirm "
    "delivery without creating a duplicate.";
inline const std::string REVOKED =
    "Talvoric access was revoked or expired. Reconnect the original user and workspace, then review and retry.";

inline std::string repeat_text(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

inline const TestCa& process_ca() {
    static const TestCa ca = TestCa::create();
    return ca;
}

struct CrmAnswer {
    bool ok = false;
    std::string text;
    Json json() const { return Json::parse(text); }
    std::string error() const {
        auto j = json();
        return j.is_string() ? j.get<std::string>() : "<not a string: " + text + ">";
    }
};

struct Crm : ::testing::Test {
    void SetUp() override {
        auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
        ASSERT_TRUE(built);
        app = std::move(*built);
        auto m = database::DatabaseManager::open_in(db_dir);
        ASSERT_TRUE(m) << m.error().to_string();
        app->manage(std::make_shared<state::AppState>(std::move(*m)));
        crm = std::make_shared<crm_connector::CrmConnectorState>(crm_connector::ConnectorOptions{
            [this] { return base + std::chrono::microseconds(offset_us.load()); },
            process_ca().ca_cert.string()});
        app->manage(crm);
        crm_connector::register_commands(table);
    }

    CrmAnswer call(const std::string& name, Json payload = Json::object()) {
        auto [ok, text] = start_call(table, *app, name, std::move(payload)).get();
        return {ok, text};
    }

    void advance(std::chrono::microseconds d) { offset_us += d.count(); }
    timefmt::TimePoint now() const { return base + std::chrono::microseconds(offset_us.load()); }
    std::string stamp(std::chrono::seconds ahead) const { return timefmt::db_stamp(now() + ahead); }

    // Pairs with the fake as `user`; the authorization grants 3 days (the connector keeps 12 h).
    void pair(const std::string& user = "user-1", const std::string& token = TOKEN) {
        fake.script(CONNECT, {{200, fakes::pairing_start_json(fake.origin(), stamp(std::chrono::minutes(10)))},
                              {200, fakes::authorized_json(token, stamp(std::chrono::hours(72)), WORKSPACE, user)}});
        auto started = call("crm_connector_start_pairing",
                            {{"baseUrl", fake.origin()}, {"deviceName", "Quorvan Telix desktop"}});
        ASSERT_TRUE(started.ok) << started.text;
        auto polled = call("crm_connector_poll_pairing", {{"pairingId", "pair-1"}});
        ASSERT_TRUE(polled.ok) << polled.text;
        ASSERT_EQ(polled.json()["status"], "authorized");
    }

    void exec(const std::string& sql) {
        auto conn = app->state<state::AppState>()->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        auto r = conn->get().execute_script(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    std::vector<std::string> rows(const std::string& sql) { return db_rows(app->state<state::AppState>()->db_manager.pool(), sql); }

    // A meeting with a Markdown summary and no lines.
    void meeting(const std::string& id, const std::string& summary_result = R"({"markdown":"# Notes\nAll good"})") {
        exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + id +
             "', 'Weekly sync', '2026-12-01T09:30:00+00:00', '2026-12-01T09:30:00+00:00');"
             "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('" +
             id + "', 'completed', '2026-12-01T10:00:00+00:00', '2026-12-01T10:00:00+00:00', '" + summary_result +
             "');");
    }

    CrmAnswer review(const std::string& meeting_id, Json extra = Json::object()) {
        Json payload = {{"meetingId", meeting_id}, {"includeTranscript", false}, {"aiConsent", true}};
        for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
        return call("crm_connector_prepare_review", payload);
    }
    std::string review_id(const std::string& meeting_id, Json extra = Json::object()) {
        auto r = review(meeting_id, std::move(extra));
        EXPECT_TRUE(r.ok) << r.text;
        return r.ok ? r.json()["reviewId"].get<std::string>() : "";
    }
    CrmAnswer publish(const std::string& review, bool send_now) {
        return call("crm_connector_publish", {{"reviewId", review}, {"reviewAccepted", true}, {"sendNow", send_now}});
    }

    std::filesystem::path db_dir = make_temp_dir("db");
    std::unique_ptr<shell::App> app;
    shell::CommandTable table;
    std::shared_ptr<crm_connector::CrmConnectorState> crm;
    timefmt::TimePoint base = std::chrono::floor<std::chrono::seconds>(timefmt::now_utc());
    std::atomic<std::int64_t> offset_us{0};
    fakes::FakeTalvoric fake{process_ca()};
};

}  // namespace qv::test
