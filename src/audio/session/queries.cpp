#include "audio/session/queries.hpp"

#include "audio/recording/recording_saver.hpp"
#include "audio/session/registry.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace qv::audio::recording_commands {

namespace {

constexpr const char* MANAGER_TARGET = "app_lib::audio::recording_manager";

qv::Json nullable(const std::optional<double>& v) { return v ? qv::Json(*v) : qv::Json(nullptr); }

// Pause and resume share their steps; `pause` selects the direction.
qv::expected<void, std::string> change_pause(shell::App& app, SessionServices& services, bool pause) {
    const char* verb = pause ? "Pausing recording" : "Resuming recording";
    qv::log::info(LOG_TARGET, "{}", verb);
    if (!IS_RECORDING.load()) return qv::unexpected(std::string("No recording is currently active"));
    std::lock_guard lock(RECORDING_MANAGER.mu);
    if (!RECORDING_MANAGER.value || !*RECORDING_MANAGER.value)
        return qv::unexpected(std::string("No recording manager found"));
    const auto& manager = *RECORDING_MANAGER.value;
    qv::log::info(MANAGER_TARGET, "{}", verb);
    auto changed = pause ? manager->state()->pause_recording() : manager->state()->resume_recording();
    if (!changed) return changed;
    if (pause) services.streaming->pause_capture();
    app.emit(pause ? "recording-paused" : "recording-resumed",
             qv::Json{{"message", pause ? "Recording paused" : "Recording resumed"}});
    services.tray->update_tray_menu();
    qv::log::info(LOG_TARGET, "{}",
                  pause ? "Recording paused successfully" : "Recording resumed successfully");
    return {};
}

}  // namespace

qv::expected<void, std::string> pause_recording(shell::App& app, SessionServices& services) {
    return change_pause(app, services, true);
}

qv::expected<void, std::string> resume_recording(shell::App& app, SessionServices& services) {
    return change_pause(app, services, false);
}

bool is_recording_paused() {
    std::lock_guard lock(RECORDING_MANAGER.mu);
    return RECORDING_MANAGER.value && *RECORDING_MANAGER.value &&
           (*RECORDING_MANAGER.value)->state()->is_paused();
}

bool is_recording() { return IS_RECORDING.load(); }

qv::Json get_recording_state() {
    const bool recording = IS_RECORDING.load();
    qv::Json session_id = nullptr;
    qv::Json active = nullptr;
    if (recording) {
        if (auto id = RECORDING_SESSION_ID.get()) session_id = *id;
        if (auto t = ACTIVE_TRANSCRIPTION.get()) {
            active = qv::Json::object();
            active["capture_mode"] = t->capture_mode;
            active["engine"] = t->engine;
            active["model"] = t->model;
            active["provider"] = t->provider;
        }
    }
    bool paused = false;
    bool is_active = false;
    qv::Json recording_duration = nullptr;
    qv::Json active_duration = nullptr;
    double total_pause = 0.0;
    qv::Json current_pause = nullptr;
    {
        std::lock_guard lock(RECORDING_MANAGER.mu);
        if (RECORDING_MANAGER.value && *RECORDING_MANAGER.value) {
            const auto& state = (*RECORDING_MANAGER.value)->state();
            paused = state->is_paused();
            is_active = state->is_recording() && !paused;
            recording_duration = nullable(state->get_recording_duration());
            active_duration = nullable(state->get_active_recording_duration());
            total_pause = state->get_total_pause_duration();
            current_pause = nullable(state->get_current_pause_duration());
        }
    }
    qv::Json record = qv::Json::object();
    record["active_duration"] = active_duration;
    record["active_transcription"] = active;
    record["current_pause_duration"] = current_pause;
    record["is_active"] = is_active;
    record["is_paused"] = paused;
    record["is_recording"] = recording;
    record["recording_duration"] = recording_duration;
    record["recording_session_id"] = session_id;
    record["total_pause_duration"] = total_pause;
    return record;
}

std::optional<std::string> get_meeting_folder_path() {
    std::lock_guard lock(RECORDING_MANAGER.mu);
    if (!RECORDING_MANAGER.value || !*RECORDING_MANAGER.value) return std::nullopt;
    const auto& saver = (*RECORDING_MANAGER.value)->recording_saver();
    if (!saver || !saver->meeting_folder()) return std::nullopt;
    return saver->meeting_folder()->string();
}

std::optional<std::string> get_recording_meeting_name() {
    std::lock_guard lock(RECORDING_MANAGER.mu);
    if (!RECORDING_MANAGER.value || !*RECORDING_MANAGER.value) return std::nullopt;
    const auto& saver = (*RECORDING_MANAGER.value)->recording_saver();
    return saver ? saver->meeting_name() : std::nullopt;
}

qv::Json get_transcript_history() {
    std::vector<recording::TranscriptSegment> segments;
    {
        std::lock_guard lock(RECORDING_MANAGER.mu);
        if (RECORDING_MANAGER.value && *RECORDING_MANAGER.value &&
            (*RECORDING_MANAGER.value)->recording_saver()) {
            segments = (*RECORDING_MANAGER.value)->recording_saver()->get_transcript_segments();
        } else {
            std::lock_guard sink_lock(TRANSCRIPT_SINK.mu);
            if (TRANSCRIPT_SINK.value && *TRANSCRIPT_SINK.value)
                segments = (*TRANSCRIPT_SINK.value)->history();
        }
    }
    qv::Json out = qv::Json::array();
    for (const auto& s : segments) out.push_back(recording::to_history_json(s));
    return out;
}

}  // namespace qv::audio::recording_commands
