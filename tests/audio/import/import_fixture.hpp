#pragma once
// The import in process: a migrated SQLite file, a temporary recordings folder, the real Silero VAD,
// the Whisper engine on its scripted backend, and an event sink that records every event (and can
// act when a chosen one passes, as a user would on seeing it).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoder/fixtures.hpp"
#include "audio/import/import.hpp"
#include "database/manager.hpp"
#include "support/engine_registry.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/scripted_backend.hpp"
#include "whisper_engine/transcription_adapter.hpp"

namespace qv::test {

class RecordingEvents final : public qv::shell::EventEmitter {
public:
    struct Event {
        std::string name;
        Json payload;
    };
    // Runs on the emitting thread before the event is recorded.
    std::function<void(const std::string&, const Json&)> hook;

    qv::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
        if (hook) hook(event, payload);
        std::lock_guard lock(mu_);
        events_.push_back({event, payload});
        changed_.notify_all();
        return {};
    }
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<Event> named(const std::string& name) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The final event ("import-complete" or "import-error"), once it has come.
    std::optional<Event> wait_final(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        std::unique_lock lock(mu_);
        std::optional<Event> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto& e : events_)
                if (e.name == "import-complete" || e.name == "import-error") found = e;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class ScriptedSlots final {
public:
    std::shared_ptr<qv::audio::transcription::WhisperRecognizer> whisper;
    std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet;
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<qv::audio::transcription::WhisperRecognizer> whisper_engine() { return whisper; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet_engine() { return parakeet; }
};

class ImportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = make_temp_dir("import-db");
        auto manager = qv::database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
        ASSERT_TRUE(manager) << manager.error().to_string();
        state_ = std::make_shared<qv::state::AppState>(std::move(*manager));
        recordings_ = make_temp_dir("recordings");
        make_catalogue_stub(models_, "tiny");
        slots_->whisper = std::make_shared<qv::whisper_engine::WhisperRecognizerAdapter>(
            scripted_engine(models_, backend_));
        services_->events = events_;
        services_->app_state = [s = state_] { return s; };
        services_->engines = qv::test::registry_over(slots_);
        services_->recordings_folder = [r = recordings_] { return r; };
        qv::audio::import::IMPORT_IN_PROGRESS = false;
        qv::audio::import::IMPORT_CANCELLED = false;
    }

    // The task body on this thread, as the start command runs it.
    void run(const qv::audio::import::ImportArgs& args) {
        qv::audio::import::IMPORT_IN_PROGRESS = true;
        qv::audio::import::start_import(*services_, args);
        EXPECT_FALSE(qv::audio::import::IMPORT_IN_PROGRESS.load());
    }

    std::size_t count(const std::string& sql, const std::string& bind = "") {
        auto conn = state_->db_manager.pool().acquire();
        EXPECT_TRUE(conn);
        auto stmt = (*conn)->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!bind.empty()) stmt->bind(1, bind);
        auto row = stmt->step();
        EXPECT_TRUE(row && *row);
        return static_cast<std::size_t>(stmt->row().int64(0));
    }
    std::vector<std::filesystem::path> meeting_folders() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(recordings_)) out.push_back(e.path());
        return out;
    }

    std::shared_ptr<qv::state::AppState> state_;
    std::filesystem::path recordings_;
    std::filesystem::path models_ = make_temp_dir("models");
    std::shared_ptr<ScriptedWhisperBackend> backend_ = std::make_shared<ScriptedWhisperBackend>();
    std::shared_ptr<ScriptedSlots> slots_ = std::make_shared<ScriptedSlots>();
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<qv::audio::import::ImportServices> services_ =
        std::make_shared<qv::audio::import::ImportServices>();
};

}  // namespace qv::test
