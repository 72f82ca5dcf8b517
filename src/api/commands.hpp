#pragma once
// The meeting data commands: list, open, page and search saved meetings, save a finished recording
// as a new meeting, rename a meeting. Bodies take the database state and answer the UI's JSON or
// its plain error text; the statements are the repositories'.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/services.hpp"
#include "audio/recording/transcripts.hpp"
#include "database/app_state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::api {

using OptionalText = std::optional<std::string>;
using SpeakerNames = std::map<std::string, std::string>;

// `auth_token` plays no part in any result; the logs say only whether one was given.
// The answer as JSON text (the list of meetings, newest first), written as the rows are read.
expected<std::string, std::string> api_get_meetings(state::AppState& state, const OptionalText& auth_token);
expected<Json, std::string> api_get_meeting(state::AppState& state, const std::string& meeting_id,
                                            const OptionalText& auth_token);
expected<Json, std::string> api_get_meeting_metadata(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> api_get_meeting_transcripts(state::AppState& state, const std::string& meeting_id,
                                                        std::int64_t limit, std::int64_t offset);
// The answer as JSON text (a list of hits), written as the hits are read.
expected<std::string, std::string> api_search_transcripts(state::AppState& state, const std::string& query,
                                                          const OptionalText& auth_token);
expected<Json, std::string> api_save_transcript(state::AppState& state, const std::string& meeting_title,
                                                const std::vector<Json>& transcripts,
                                                const OptionalText& folder_path,
                                                const std::optional<SpeakerNames>& speaker_names,
                                                const OptionalText& auth_token,
                                                const std::vector<std::filesystem::path>& recordings_roots);
// Saves a recording's live lines (the saver's history) as a new meeting of `folder`, with no speaker
// names; the new meeting's id. The exit's stop uses it when no page is left to save the meeting.
expected<std::string, std::string> save_recording_to_library(
    state::AppState& state, const std::string& meeting_title, const std::filesystem::path& folder,
    const std::vector<audio::recording::TranscriptSegment>& lines);
// What a recording's meeting folder holds, for the recovery of an interrupted meeting: "audio"
// ("checkpoints" when there is audio to join, "final" for a final audio.mp4 alone, else "none"),
// "meeting_id" (the saved meeting of this folder, or null) and "segments" (the lines of its
// transcripts.json, empty when there is none). Only a meeting folder of the recordings folders is read.
expected<Json, std::string> inspect_meeting_folder(
    state::AppState& state, const std::string& meeting_folder,
    const std::vector<std::filesystem::path>& recordings_roots);
// Removes the meeting and every row the database holds for it, in one transaction. The meeting
// folder on disk and the CRM publication rows stay.
expected<Json, std::string> api_delete_meeting(state::AppState& state, const std::string& meeting_id,
                                               const OptionalText& auth_token);

// Shows the meeting's recording folder in the file manager, without waiting for the opener. The
// folder path comes from the page: only an existing directory that, resolved, lies inside one of
// the recordings folders is opened, and the opener is handed the resolved path.
expected<Json, std::string> open_meeting_folder(state::AppState& state, ApiServices& services,
                                                const std::string& meeting_id);

// How long open_external_url waits for the opener; one that is still running is left running.
inline constexpr std::chrono::seconds OPEN_URL_WAIT{10};
// Opens an absolute http or https address in the default browser; anything else is refused before
// anything starts.
expected<Json, std::string> open_external_url(ApiServices& services, const std::string& url,
                                              proc::Millis wait = OPEN_URL_WAIT);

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
