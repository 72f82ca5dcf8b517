#include "audio/session/queries.hpp"

#include "audio/recording/recording_saver.hpp"
#include "audio/session/registry.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace qv::audio::recording_commands {

namespace {

constexpr const char* MANAGER_TARGET = "app_lib::audio::recording_manager";

// The recording-state record; its form has every object's keys in ascending order.
struct RecordingStateRecord {
    std::optional<double> active_duration;
    std::optional<ActiveTranscription> active_transcription;
    std::optional<double> current_pause_duration;
    bool is_active = false;
    bool is_paused = false;
    bool is_recording = false;
    std::optional<double> recording_duration;
    std::optional<std::string> recording_session_id;
    double total_pause_duration = 0.0;

    QV_FIELDS(RecordingStateRecord, QV_FIELD(active_duration), QV_FIELD(active_transcription),
              QV_FIELD(current_pause_duration), QV_FIELD(is_active), QV_FIELD(is_paused),
              QV_FIELD(is_recording), QV_FIELD(recording_duration), QV_FIELD(recording_session_id),
              QV_FIELD(total_pause_duration))
};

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
    RecordingStateRecord record;
    record.is_recording = IS_RECORDING.load();
    if (record.is_recording) {
        record.recording_session_id = RECORDING_SESSION_ID.get();
        record.active_transcription = ACTIVE_TRANSCRIPTION.get();
    }
    {
        std::lock_guard lock(RECORDING_MANAGER.mu);
        if (RECORDING_MANAGER.value && *RECORDING_MANAGER.value) {
            const auto& state = (*RECORDING_MANAGER.value)->state();
            record.is_paused = state->is_paused();
            record.is_active = state->is_recording() && !record.is_paused;
            record.recording_duration = state->get_recording_duration();
            record.active_duration = state->get_active_recording_duration();
            record.total_pause_duration = state->get_total_pause_duration();
            record.current_pause_duration = state->get_current_pause_duration();
        }
    }
    return qv::fields::sorted_keys(qv::fields::to_json(record));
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
