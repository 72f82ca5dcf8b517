#pragma once
// The shell's `stop_recording` command around the recording session's staged stop: it answers at
// once when nothing records, refreshes the tray after the stop, makes sure the folder of the UI's
// save path exists and shows the recording-stopped notification (StopNotifications).
#include <memory>
#include <string>

#include "audio/session/services.hpp"
#include "audio/session/stop.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace app_lib {

// The command's one argument, `args`: {"save_path": "..."} or ["..."].
struct RecordingArgs {
    std::string save_path;
};

// The recording-stopped notification; the notification manager registers its own as managed state.
// Without one nothing is shown and the stop goes on as if it had been.
class StopNotifications {
public:
    virtual ~StopNotifications() = default;
    virtual qv::expected<void, std::string> show_recording_stopped(qv::shell::App&) { return {}; }
};

// The command body, over the session's services (the stop, and the tray it refreshes).
qv::expected<void, std::string> stop_recording(qv::shell::App& app,
                                               const qv::audio::recording_commands::SessionServices& services,
                                               const RecordingArgs& args);

void register_recording_stop(qv::shell::CommandTable& table);

// What the stop reaches in this program: the registered engines (recognition_engines), whose slot's
// model it frees (the batch jobs' unload_engine_after_batch finds an engine by id there too), and the stored
// summary model it reports: the provider and model of api_get_model_config's record, or "unknown"
// for both when it gives none or an error (or there is no database yet); and the usage analytics'
// meeting-end event through the analytics slot ("Analytics client not initialized" while it is empty).
void install_recording_stop_services(qv::shell::App& app,
                                     qv::audio::recording_commands::SessionServices& services);

}  // namespace app_lib

namespace qv::json {
template <>
struct Reader<app_lib::RecordingArgs> {
    static expected<app_lib::RecordingArgs, std::string> read(const Json& v) {
        auto record = RecordReader::open(v, {"save_path"}, "struct RecordingArgs");
        if (!record) return unexpected(std::move(record).error());
        auto path = record->get<std::string>("save_path");
        if (!path) return unexpected(std::move(path).error());
        if (auto bad = fsx::check_path_text("save_path", *path); !bad)
            return unexpected(std::move(bad).error());
        return app_lib::RecordingArgs{std::move(*path)};
    }
};
}  // namespace qv::json
