/*
 * Answers a page's request for a meeting's audio file. The meeting's folder is read from the
 * database, resolved to a recording against the given roots, and that one file is granted to the
 * asset scope before its path goes back. Three outcomes stay apart: a path, null when the meeting
 * has no folder or no recording turns up, and an error. The command gathers the roots on each call
 * and passes them in.
 */
#include "app/audio_playback.hpp"

#include "audio/recording/preferences.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/recording/resolve_recording.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "database/app_state.hpp"
#include "database/repositories/common.hpp"
#include "database/sqlite.hpp"
#include "util/text.hpp"

namespace app_lib::audio_playback {

namespace {

using qv::audio::recording::RECORDING_UNAVAILABLE;

// Drops the cause on purpose of a uniform answer: a pool that gives no connection and a failed
// query look the same to the page.
qv::unexpected<std::string> refuse() { return qv::unexpected(std::string(RECORDING_UNAVAILABLE)); }

// The meeting's folder_path: none for no row or a NULL column.
qv::expected<std::optional<std::string>, std::string> meeting_folder(qv::database::Pool& pool,
                                                                     const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return refuse();
    auto folder = qv::database::repositories::meeting_folder_path(conn->get(), meeting_id);
    if (!folder) return refuse();
    return std::move(*folder);
}


}  // namespace

qv::expected<qv::Json, std::string> get_meeting_audio(qv::database::Pool& pool, qv::shell::AssetScope& scope,
                                                      const std::vector<std::filesystem::path>& roots,
                                                      const std::string& meeting_id) {
    auto folder = meeting_folder(pool, meeting_id);
    if (!folder) return qv::unexpected(folder.error());
    // Two layers are unwrapped here: `folder` says whether the lookup worked, `*folder` whether
    // there is a path. A meeting without audio is therefore an ordinary null, not an error.
    if (!*folder) return qv::Json(nullptr);
    auto found = qv::audio::recording::resolve_recording(std::filesystem::path(**folder), roots);
    if (!found) return qv::unexpected(found.error());
    if (!*found) return qv::Json(nullptr);
    std::string text = (*found)->string();
    // A Linux file name may hold any bytes but JSON text must be UTF-8, so such a path cannot be
    // sent. Checking before the grant keeps a refused file out of the scope.
    if (!qv::text::valid_utf8(text)) return refuse();
    // Comes after every check and before the return, because the page can load the file as soon as
    // it has the path.
    scope.allow_file(**found);
    return qv::Json(std::move(text));
}

void register_commands(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    table.add(
        "get_meeting_audio", Exec::Task,
        [](App& app, std::shared_ptr<qv::state::AppState> state, std::string meeting_id) {
            qv::audio::recording::ShellStoreFiles stores(app);
            const auto preferences = qv::audio::recording::load_recording_preferences(
                stores, qv::audio::recording::process_capture_backend());
            // The default folder first, then the configured one.
            const std::vector<std::filesystem::path> roots = {
                qv::audio::recording::get_default_recordings_folder(), preferences.save_folder};
            return get_meeting_audio(state->db_manager.pool(), app.asset_scope(), roots, meeting_id);
        },
        app_handle(), state<qv::state::AppState>("state"), arg<std::string>("meetingId"));
}

}  // namespace app_lib::audio_playback
