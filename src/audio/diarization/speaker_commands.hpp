/*
 * Declares the speaker commands as free functions over a shared AppState, each returning Json or
 * an error string, so a failure travels as a value. Functions about one meeting take its id right
 * after the state, while those about people take none. They are ordinary functions, callable
 * without a command table; register_commands is what ties them to one.
 */
#pragma once
// The speaker commands: identification of a saved recording, naming, corrections of single lines
// and their preview, name suggestions and the people directory. Each body answers the UI's JSON or
// its plain error text.
#include <filesystem>
#include <string>
#include <vector>

#include "audio/diarization/speaker_identification.hpp"
#include "database/app_state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {
// A forward declaration is enough because the table is only passed by reference, which keeps the
// shell header out of every includer.
class CommandTable;
}

namespace qv::audio::diarization::speaker_commands {

inline constexpr const char* SPEAKER_REQUIRED = "Speaker must not be empty";
inline constexpr const char* RANGE_REVERSED = "Range end must not precede range start";

// The default IdentifyOptions carry a 1800 second limit for the helper, and for ffmpeg 2 minutes
// plus 2 seconds per started MiB.
expected<Json, std::string> speaker_identify_recording(state::AppState& state, const std::string& meeting_id,
                                                       const std::vector<std::filesystem::path>& roots,
                                                       const IdentifyOptions& options = {});
expected<Json, std::string> speaker_set_name(state::AppState& state, const std::string& meeting_id,
                                             const std::string& speaker, const std::string& display_name);
expected<Json, std::string> speaker_assign(state::AppState& state, const std::string& meeting_id,
                                           const std::vector<std::string>& transcript_ids, const std::string& speaker);
expected<Json, std::string> speaker_revert(state::AppState& state, const std::string& meeting_id,
                                           const std::vector<std::string>& transcript_ids);
expected<Json, std::string> speaker_list_overrides(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> speaker_list_names(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> speaker_list_keys(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> speaker_preview_range(state::AppState& state, const std::string& meeting_id,
                                                  double start_seconds, double end_seconds);
expected<Json, std::string> speaker_list_suggestions(state::AppState& state, const std::string& meeting_id);
// The verdict arrives as free text, so its type does not restrict it to known answers.
expected<Json, std::string> speaker_answer_suggestion(state::AppState& state, const std::string& meeting_id,
                                                      const std::string& speaker, const std::string& person_id,
                                                      const std::string& verdict);
expected<Json, std::string> speaker_list_people(state::AppState& state);
expected<Json, std::string> speaker_people_overview(state::AppState& state);
// Takes the person's current name, whereas speaker_forget_person takes an id. Both are plain
// strings, so the compiler will not notice a mix-up.
expected<Json, std::string> speaker_rename_person(state::AppState& state, const std::string& old_name,
                                                  const std::string& new_name);
expected<Json, std::string> speaker_forget_person(state::AppState& state, const std::string& person_id);

// Registers the fourteen commands (tasks over the managed AppState).
void register_commands(shell::CommandTable& table);

}  // namespace qv::audio::diarization::speaker_commands
