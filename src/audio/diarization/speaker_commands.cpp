#include "audio/diarization/speaker_commands.hpp"

#include "audio/recording/preferences.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/speaker_override.hpp"
#include "database/speaker_memory.hpp"
#include "shell/commands.hpp"
#include "util/unicode.hpp"

namespace qv::audio::diarization::speaker_commands {

namespace {

namespace memory = database::speaker_memory;
using database::repositories::speaker_override::SpeakerOverridesRepository;

// Every item through its own to_json (found by argument lookup).
template <class T>
Json json_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

expected<Json, std::string> null_or(const expected<void, std::string>& r) {
    if (!r) return unexpected(r.error());
    return Json(nullptr);
}

}  // namespace

expected<Json, std::string> speaker_identify_recording(state::AppState& state, const std::string& meeting_id,
                                                       const std::vector<std::filesystem::path>& roots,
                                                       const IdentifyOptions& options) {
    auto r = identify_recording(state.db_manager.pool(), meeting_id, roots, options);
    if (!r) return unexpected(r.error());
    return to_json(*r);
}

expected<Json, std::string> speaker_set_name(state::AppState& state, const std::string& meeting_id,
                                             const std::string& speaker, const std::string& display_name) {
    const std::string key(unicode::trim_unicode(speaker));
    if (key.empty()) return unexpected(std::string(SPEAKER_REQUIRED));
    auto& pool = state.db_manager.pool();
    if (auto r = memory::name_speaker(pool, meeting_id, key, display_name); !r) return unexpected(r.error());
    return null_or(memory::remember_name(pool, meeting_id, key, display_name));
}

expected<Json, std::string> speaker_assign(state::AppState& state, const std::string& meeting_id,
                                           const std::vector<std::string>& transcript_ids, const std::string& speaker) {
    const std::string key(unicode::trim_unicode(speaker));
    if (key.empty()) return unexpected(std::string(SPEAKER_REQUIRED));
    auto r = SpeakerOverridesRepository::assign(state.db_manager.pool(), meeting_id, transcript_ids, key);
    if (!r) return unexpected("Failed to assign speaker: " + r.error().to_string());
    return Json(*r);
}

expected<Json, std::string> speaker_revert(state::AppState& state, const std::string& meeting_id,
                                           const std::vector<std::string>& transcript_ids) {
    auto r = SpeakerOverridesRepository::revert(state.db_manager.pool(), meeting_id, transcript_ids);
    if (!r) return unexpected("Failed to revert speaker assignment: " + r.error().to_string());
    return Json(*r);
}

expected<Json, std::string> speaker_list_overrides(state::AppState& state, const std::string& meeting_id) {
    auto r = SpeakerOverridesRepository::list_overrides(state.db_manager.pool(), meeting_id);
    if (!r) return unexpected("Failed to list speaker overrides: " + r.error().to_string());
    return json_list(*r);
}

expected<Json, std::string> speaker_list_names(state::AppState& state, const std::string& meeting_id) {
    auto r = SpeakerOverridesRepository::list_names(state.db_manager.pool(), meeting_id);
    if (!r) return unexpected("Failed to list speaker names: " + r.error().to_string());
    return json_list(*r);
}

expected<Json, std::string> speaker_list_keys(state::AppState& state, const std::string& meeting_id) {
    auto fail = [](const database::DbError& e) { return unexpected("Failed to read meeting speakers: " + e.to_string()); };
    auto conn = state.db_manager.pool().acquire();
    if (!conn) return fail(conn.error());
    auto keys = SpeakerOverridesRepository::speaker_keys_of_meeting(conn->get(), meeting_id);
    if (!keys) return fail(keys.error());
    Json out = Json::array();
    for (auto& key : *keys) out.push_back(std::move(key));
    return out;
}

expected<Json, std::string> speaker_preview_range(state::AppState& state, const std::string& meeting_id,
                                                  double start_seconds, double end_seconds) {
    if (end_seconds < start_seconds) return unexpected(std::string(RANGE_REVERSED));
    auto r = SpeakerOverridesRepository::preview_range(state.db_manager.pool(), meeting_id, start_seconds, end_seconds);
    if (!r) return unexpected("Failed to preview speaker range: " + r.error().to_string());
    Json out = Json::object();
    out["rows"] = json_list(*r);
    out["total"] = static_cast<std::uint64_t>(r->size());
    return out;
}

expected<Json, std::string> speaker_list_suggestions(state::AppState& state, const std::string& meeting_id) {
    auto r = memory::suggestions(state.db_manager.pool(), meeting_id);
    if (!r) return unexpected(r.error());
    return json_list(*r);
}

expected<Json, std::string> speaker_answer_suggestion(state::AppState& state, const std::string& meeting_id,
                                                      const std::string& speaker, const std::string& person_id,
                                                      const std::string& verdict) {
    return null_or(memory::record_feedback(state.db_manager.pool(), meeting_id, speaker, person_id, verdict));
}

expected<Json, std::string> speaker_list_people(state::AppState& state) {
    auto r = memory::list_people(state.db_manager.pool());
    if (!r) return unexpected(r.error());
    return json_list(*r);
}

expected<Json, std::string> speaker_people_overview(state::AppState& state) {
    auto r = memory::people_overview(state.db_manager.pool());
    if (!r) return unexpected(r.error());
    return json_list(*r);
}

expected<Json, std::string> speaker_rename_person(state::AppState& state, const std::string& old_name,
                                                  const std::string& new_name) {
    return null_or(memory::rename_everywhere(state.db_manager.pool(), old_name, new_name));
}

expected<Json, std::string> speaker_forget_person(state::AppState& state, const std::string& person_id) {
    return null_or(memory::forget_person(state.db_manager.pool(), person_id));
}

void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using AppStatePtr = std::shared_ptr<state::AppState>;
    auto st = [] { return shell::state<state::AppState>("state"); };
    t.add(
        "speaker_identify_recording", Exec::Task,
        [](shell::App& app, AppStatePtr s, std::string meeting_id) {
            recording::ShellStoreFiles stores(app);
            const auto preferences =
                recording::load_recording_preferences(stores, recording::process_capture_backend());
            const std::vector<std::filesystem::path> roots = {recording::get_default_recordings_folder(),
                                                              preferences.save_folder};
            return speaker_identify_recording(*s, meeting_id, roots);
        },
        shell::app_handle(), st(), arg<std::string>("meetingId"));
    t.add(
        "speaker_list_suggestions", Exec::Task,
        [](AppStatePtr s, std::string m) { return speaker_list_suggestions(*s, m); }, st(),
        arg<std::string>("meetingId"));
    t.add(
        "speaker_answer_suggestion", Exec::Task,
        [](AppStatePtr s, std::string m, std::string speaker, std::string person, std::string verdict) {
            return speaker_answer_suggestion(*s, m, speaker, person, verdict);
        },
        st(), arg<std::string>("meetingId"), arg<std::string>("speaker"), arg<std::string>("personId"),
        arg<std::string>("verdict"));
    t.add(
        "speaker_set_name", Exec::Task,
        [](AppStatePtr s, std::string m, std::string speaker, std::string name) {
            return speaker_set_name(*s, m, speaker, name);
        },
        st(), arg<std::string>("meetingId"), arg<std::string>("speaker"), arg<std::string>("displayName"));
    t.add(
        "speaker_assign", Exec::Task,
        [](AppStatePtr s, std::string m, std::vector<std::string> ids, std::string speaker) {
            return speaker_assign(*s, m, ids, speaker);
        },
        st(), arg<std::string>("meetingId"), arg<std::vector<std::string>>("transcriptIds"),
        arg<std::string>("speaker"));
    t.add(
        "speaker_revert", Exec::Task,
        [](AppStatePtr s, std::string m, std::vector<std::string> ids) { return speaker_revert(*s, m, ids); }, st(),
        arg<std::string>("meetingId"), arg<std::vector<std::string>>("transcriptIds"));
    t.add(
        "speaker_list_overrides", Exec::Task,
        [](AppStatePtr s, std::string m) { return speaker_list_overrides(*s, m); }, st(),
        arg<std::string>("meetingId"));
    t.add(
        "speaker_list_names", Exec::Task, [](AppStatePtr s, std::string m) { return speaker_list_names(*s, m); },
        st(), arg<std::string>("meetingId"));
    t.add(
        "speaker_list_keys", Exec::Task, [](AppStatePtr s, std::string m) { return speaker_list_keys(*s, m); },
        st(), arg<std::string>("meetingId"));
    t.add(
        "speaker_preview_range", Exec::Task,
        [](AppStatePtr s, std::string m, double a, double b) { return speaker_preview_range(*s, m, a, b); }, st(),
        arg<std::string>("meetingId"), arg<double>("startSeconds"), arg<double>("endSeconds"));
    t.add(
        "speaker_list_people", Exec::Task, [](AppStatePtr s) { return speaker_list_people(*s); }, st());
    t.add(
        "speaker_people_overview", Exec::Task, [](AppStatePtr s) { return speaker_people_overview(*s); }, st());
    t.add(
        "speaker_rename_person", Exec::Task,
        [](AppStatePtr s, std::string a, std::string b) { return speaker_rename_person(*s, a, b); }, st(),
        arg<std::string>("oldName"), arg<std::string>("newName"));
    t.add(
        "speaker_forget_person", Exec::Task,
        [](AppStatePtr s, std::string p) { return speaker_forget_person(*s, p); }, st(),
        arg<std::string>("personId"));
}

}  // namespace qv::audio::diarization::speaker_commands
