#pragma once
// The shell's `stop_recording` command around the recording session's staged stop: it answers at
// once when nothing records, refreshes the tray after the stop, makes sure the folder of the UI's
// save path exists and shows the recording-stopped notification.
#include <functional>
#include <memory>
#include <string>

#include "audio/session/stop.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace app_lib {

// The command's one argument, `args`: {"save_path": "..."} or ["..."].
struct RecordingArgs {
    std::string save_path;
};

// The shell's side of a stop; each may be left empty (no tray yet, no notification manager yet).
struct RecordingStopHooks {
    std::function<void()> update_tray_menu;
    std::function<qv::expected<void, std::string>()> show_recording_stopped_notification;
};
void set_recording_stop_hooks(RecordingStopHooks hooks);

// The command body.
qv::expected<void, std::string> stop_recording(qv::shell::App& app, const RecordingArgs& args);

void register_recording_stop(qv::shell::CommandTable& table);

// The services of this build's stops: the Parakeet engine for the model unload (no Whisper engine
// is built), and the tray hook for the refresh. Installed once at start-up.
void install_recording_stop_services();

}  // namespace app_lib

namespace qv::json {
template <>
struct Reader<app_lib::RecordingArgs> {
    static expected<app_lib::RecordingArgs, std::string> read(const Json& v) {
        auto record = RecordReader::open(v, {"save_path"}, "struct RecordingArgs");
        if (!record) return unexpected(std::move(record).error());
        auto path = record->get<std::string>("save_path");
        if (!path) return unexpected(std::move(path).error());
        return app_lib::RecordingArgs{std::move(*path)};
    }
};
}  // namespace qv::json
