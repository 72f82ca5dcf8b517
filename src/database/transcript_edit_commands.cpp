/*
 * Carries a UI command on transcript edits through to the database and back. Each command function
 * hands its arguments and the pool from the shared state to the repository, then turns the outcome
 * into JSON, or into an error string that starts with the action that failed. The functions keep
 * nothing between calls. The registration at the end ties them to the command names and argument
 * keys that callers use.
 */
#include "database/transcript_edit_commands.hpp"

#include "database/repositories/transcript_edit.hpp"

namespace qv::database::transcript_edit_commands {

using repositories::transcript_edit::TranscriptEditsRepository;

expected<Json, std::string> transcript_list_edits(state::AppState& state, const std::string& meeting_id) {
    auto edits = TranscriptEditsRepository::list(state.db_manager.pool(), meeting_id);
    if (!edits) return unexpected("Failed to list transcript edits: " + edits.error().to_string());
    // Starting from an array makes a meeting without edits answer [] and not null. The entries
    // keep the order the repository returned them in.
    Json out = Json::array();
    for (const auto& e : *edits) out.push_back(repositories::transcript_edit::to_json(e));
    return out;
}

expected<Json, std::string> transcript_set_text(state::AppState& state, const std::string& meeting_id,
                                                const std::string& transcript_id, const std::string& text) {
    auto r = TranscriptEditsRepository::set_text(state.db_manager.pool(), meeting_id, transcript_id, text);
    if (!r) return unexpected("Failed to edit transcript: " + r.error().to_string());
    // An edit has no value to report, so success is a JSON null; failure travels only in the error
    // branch above.
    return Json(nullptr);
}

// The whole id list goes down in one repository call, so a single result or error answers for all
// ids. An empty list is passed on unchanged.
expected<Json, std::string> transcript_set_hidden(state::AppState& state, const std::string& meeting_id,
                                                  const std::vector<std::string>& transcript_ids,
                                                  bool hidden) {
    auto r =
        TranscriptEditsRepository::set_hidden(state.db_manager.pool(), meeting_id, transcript_ids, hidden);
    if (!r) return unexpected("Failed to update transcript visibility: " + r.error().to_string());
    return Json(*r);
}

expected<Json, std::string> transcript_revert_edits(state::AppState& state, const std::string& meeting_id,
                                                    const std::vector<std::string>& transcript_ids) {
    auto r = TranscriptEditsRepository::revert(state.db_manager.pool(), meeting_id, transcript_ids);
    if (!r) return unexpected("Failed to revert transcript edits: " + r.error().to_string());
    return Json(*r);
}

}  // namespace qv::database::transcript_edit_commands

#include "shell/commands.hpp"

namespace qv::database::transcript_edit_commands {

void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using AppStatePtr = std::shared_ptr<state::AppState>;
    // The lambda owns its shared pointer and strings, so the references it passes on stay valid
    // until the command returns.
    t.add(
        "transcript_list_edits", Exec::Task,
        [](AppStatePtr st, std::string meeting_id) { return transcript_list_edits(*st, meeting_id); },
        shell::state<state::AppState>("state"), arg<std::string>("meetingId"));
    // The keys follow the order of the lambda's parameters. All three are strings, so swapping two
    // would still compile but send values to the wrong place.
    t.add(
        "transcript_set_text", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::string transcript_id, std::string text) {
            return transcript_set_text(*st, meeting_id, transcript_id, text);
        },
        shell::state<state::AppState>("state"), arg<std::string>("meetingId"),
        arg<std::string>("transcriptId"), arg<std::string>("text"));
    // With meetingId "m1", transcriptIds ["a","b"] and hidden false, this calls
    // transcript_set_hidden(*st, "m1", {"a","b"}, false): one command serves both directions.
    t.add(
        "transcript_set_hidden", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::vector<std::string> ids, bool hidden) {
            return transcript_set_hidden(*st, meeting_id, ids, hidden);
        },
        shell::state<state::AppState>("state"), arg<std::string>("meetingId"),
        arg<std::vector<std::string>>("transcriptIds"), arg<bool>("hidden"));
    t.add(
        "transcript_revert_edits", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::vector<std::string> ids) {
            return transcript_revert_edits(*st, meeting_id, ids);
        },
        shell::state<state::AppState>("state"), arg<std::string>("meetingId"),
        arg<std::vector<std::string>>("transcriptIds"));
}

}  // namespace qv::database::transcript_edit_commands
