#include "app/audio_device_commands.hpp"

#include <fmt/format.h>

#include "audio/devices/device_helpers.hpp"
#include "audio/session/services.hpp"
#include "util/log.hpp"

namespace app_lib {

qv::expected<qv::Json, std::string> get_audio_devices(qv::platform::AudioHost& host) {
    auto devices = qv::audio::devices::configure_macos_audio(host);
    if (!devices) {
        qv::log::error("app_lib", "Failed to list audio devices: {}", devices.error());
        return qv::unexpected(fmt::format("Failed to list audio devices: {}", devices.error()));
    }
    qv::Json list = qv::Json::array();
    for (const auto& d : *devices) list.push_back(qv::audio::devices::to_json(d));
    return list;
}

void register_audio_device_commands(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    // The same host the recording start opens its devices on.
    table.add(
        "get_audio_devices", Exec::Task,
        [](App& app) { return get_audio_devices(*qv::audio::recording_commands::session_services(app)->host); },
        app_handle());
}

}  // namespace app_lib
