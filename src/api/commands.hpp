#pragma once
// The meeting data commands: list, open, page and search saved meetings, save a finished recording
// as a new meeting, rename a meeting. Bodies take the database state and answer the UI's JSON or
// its plain error text; the statements are the repositories'.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/app_state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::api {

using OptionalText = std::optional<std::string>;
using SpeakerNames = std::map<std::string, std::string>;

// `auth_token` plays no part in any result; the logs say only whether one was given.
expected<Json, std::string> api_get_meetings(state::AppState& state, const OptionalText& auth_token);
expected<Json, std::string> api_get_meeting(state::AppState& state, const std::string& meeting_id,
                                            const OptionalText& auth_token);
expected<Json, std::string> api_get_meeting_metadata(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> api_get_meeting_transcripts(state::AppState& state, const std::string& meeting_id,
                                                        std::int64_t limit, std::int64_t offset);
expected<Json, std::string> api_search_transcripts(state::AppState& state, const std::string& query,
                                                   const OptionalText& auth_token);
expected<Json, std::string> api_save_transcript(state::AppState& state, const std::string& meeting_title,
                                                const std::vector<Json>& transcripts,
                                                const OptionalText& folder_path,
                                                const std::optional<SpeakerNames>& speaker_names,
                                                const OptionalText& auth_token);
// Removes the meeting and every row the database holds for it, in one transaction. The meeting
// folder on disk and the CRM publication rows stay.
expected<Json, std::string> api_delete_meeting(state::AppState& state, const std::string& meeting_id,
                                               const OptionalText& auth_token);

expected<Json, std::string> api_save_meeting_title(state::AppState& state, const std::string& meeting_id,
                                                   const std::string& title, const OptionalText& auth_token);

}  // namespace qv::api

namespace qv::shell {
class CommandTable;
}

namespace qv::api {
// Registers the data commands (tasks over the managed AppState).
void register_commands(shell::CommandTable& table);
}  // namespace qv::api
