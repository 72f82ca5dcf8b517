/*
 * Lists the machine's audio devices for the pages: the host's device listing is turned into a JSON
 * array, and the command registered below runs this on the host held by the recording session's
 * services. A failed listing is logged and also handed to the caller with the same text.
 */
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
    // Starting from an explicit array makes an empty device list answer [] rather than null, so a
    // page can always iterate over the result.
    qv::Json list = qv::Json::array();
    for (const auto& d : *devices) list.push_back(qv::audio::devices::to_json(d));
    return list;
}

void register_audio_device_commands(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    // The same host the recording start opens its devices on.
    table.add(
        "get_audio_devices", Exec::Task,
        [](std::shared_ptr<qv::audio::recording_commands::SessionServices> services) {
            return get_audio_devices(*services->host);
        },
        state<qv::audio::recording_commands::SessionServices>("services"));
}

}  // namespace app_lib
