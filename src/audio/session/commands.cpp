/*
 * Binds the session's command names to handlers in the shell's command table, and each handler
 * answers with JSON or an error string. Commands that act on the session go through one adapter
 * that passes them the app and the shared services, while queries take just the app handle and
 * read the current state. Nothing runs here: the work happens when the table later calls a
 * handler.
 */
#include "audio/session/commands.hpp"

#include "audio/session/cancel.hpp"
#include "audio/session/queries.hpp"

namespace qv::audio::recording_commands {

void register_commands(shell::CommandTable& table) {
    using shell::App;
    using shell::app_handle;
    using shell::Exec;
    using shell::state;
    using Services = std::shared_ptr<SessionServices>;
    using Answer = qv::expected<qv::Json, std::string>;
    auto to_answer = [](qv::expected<void, std::string> r) -> Answer {
        if (!r) return qv::unexpected(r.error());
        return qv::Json(nullptr);
    };
    // A command that runs `command` on the live session and answers null when it succeeds.
    const auto on_session = [to_answer](auto command) {
        // The returned handler outlives this call, so it captures `to_answer` and `command` by
        // value. Taking `services` as a shared pointer by value keeps the services alive until the
        // command returns.
        return [to_answer, command](App& app, Services services) -> Answer {
            return to_answer(command(app, *services));
        };
    };
    // An absent text is an answer, not a failure: the caller gets null and no error.
    const auto text_or_null = [](const std::optional<std::string>& text) -> Answer {
        return text ? qv::Json(*text) : qv::Json(nullptr);
    };

    // The trailing bindings follow the handler's parameters in order: the app first, then the
    // shared services.
    table.add("cancel_recording_start", Exec::Task, on_session(cancel_recording_start), app_handle(),
              state<SessionServices>("services"));
    table.add("pause_recording", Exec::Task, on_session(pause_recording), app_handle(),
              state<SessionServices>("services"));
    table.add("resume_recording", Exec::Task, on_session(resume_recording), app_handle(),
              state<SessionServices>("services"));
    table.add(
        "is_recording_paused", Exec::Task, [](App&) -> Answer { return qv::Json(is_recording_paused()); },
        app_handle());
    table.add(
        "is_recording", Exec::Task, [](App&) -> Answer { return qv::Json(is_recording()); }, app_handle());
    table.add(
        "get_recording_state", Exec::Task, [](App&) -> Answer { return get_recording_state(); },
        app_handle());
    table.add(
        "get_meeting_folder_path", Exec::Task,
        [text_or_null](App&) { return text_or_null(get_meeting_folder_path()); }, app_handle());
    table.add(
        "get_recording_meeting_name", Exec::Task,
        [text_or_null](App&) { return text_or_null(get_recording_meeting_name()); }, app_handle());
    table.add(
        "get_transcript_history", Exec::Task, [](App&) -> Answer { return get_transcript_history(); },
        app_handle());
}

}  // namespace qv::audio::recording_commands
