/*
 * Opens a microphone stream for a short time to learn whether it can be used. Both probes pick a
 * device, pass it through input_config, open a stream and start it, and stop at the first step
 * that fails. They differ in what counts as success: trigger_audio_permission needs only a stream
 * that starts, while verify_microphone_access_sync waits for a first buffer, signalled from the
 * audio layer's thread through a token.
 */
#include "audio/devices/permission_probes.hpp"

#include <memory>
#include <thread>

#include "audio/devices/device_helpers.hpp"
#include "rt/cancellation_token.hpp"
#include "util/log.hpp"

namespace qv::audio::devices {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::devices::microphone";

// Zero channels or a zero rate marks a device without a usable input format, refused here before a
// stream is requested.
qv::expected<platform::StreamConfig, std::string> input_config(const platform::HostDevice& d) {
    if (d.config.channels == 0 || d.config.sample_rate == 0)
        return qv::unexpected(std::string("The device has no input stream configuration"));
    return d.config;
}
}  // namespace

// The result rests on the stream starting: delivered buffers are discarded unread, and false also
// covers a missing device or configuration, not just a refusal.
bool trigger_audio_permission(platform::AudioHost& host, std::chrono::milliseconds play_for) {
    auto device = host.default_input();
    if (!device) {
        qv::log::info(TARGET,
                      "[trigger_audio_permission] No default input device found - permission likely denied");
        return false;
    }
    auto config = input_config(*device);
    if (!config) {
        qv::log::info(TARGET,
                      "[trigger_audio_permission] Failed to get input config: {} - permission likely denied",
                      config.error());
        return false;
    }
    config->format = platform::SampleFormat::F32;
    auto stream = host.open_input(
        *device, *config, [](const platform::InputBuffer&) {},
        [](const std::string& e) { qv::log::error(TARGET, "Error in audio stream: {}", e); });
    if (!stream) {
        qv::log::info(
            TARGET, "[trigger_audio_permission] Failed to build input stream: {} - permission likely denied",
            stream.error());
        return false;
    }
    if (auto p = (*stream)->play(); !p) {
        qv::log::info(TARGET,
                      "[trigger_audio_permission] Failed to play stream: {} - permission likely denied",
                      p.error());
        return false;
    }
    std::this_thread::sleep_for(play_for);
    qv::log::info(TARGET, "[trigger_audio_permission] Stream played successfully - permission granted");
    stream->reset();
    return true;
}

qv::expected<void, std::string> verify_microphone_access_sync(platform::AudioHost& host,
                                                              const std::optional<std::string>& device_name,
                                                              int checks,
                                                              std::chrono::milliseconds check_interval) {
    platform::HostDevice device;
    if (device_name) {
        // The lookup by name needs this result, so it comes first. Errors from either call are
        // returned unchanged, while the later steps put their own prefix before the cause.
        auto known = configure_macos_audio(host);
        if (!known) return qv::unexpected(known.error());
        auto d = configure_named_layer_device(host, *device_name, DeviceType::Input, *known);
        if (!d) return qv::unexpected(d.error());
        device = *d->input;
    } else {
        auto d = host.default_input();
        if (!d) {
            // Having no default microphone counts as success, so an empty result does not prove
            // that a microphone exists. A named device that cannot be resolved is an error
            // instead.
            qv::log::info(TARGET,
                          "[verify_microphone_access] No microphone device found; skipping access check");
            return {};
        }
        device = *d;
    }
    auto config = input_config(device);
    if (!config) return qv::unexpected("Failed to get microphone config: " + config.error());

    // Fired by the first delivery, on the audio layer's thread.
    const qv::rt::CancellationToken received;
    // The callback holds its own copy of the token rather than a reference to this frame, and
    // cancelling that copy wakes the wait below. Later buffers cancel it again, which changes
    // nothing. A stream error is only logged and does not end the wait.
    auto stream = host.open_input(
        device, *config, [received](const platform::InputBuffer&) { received.cancel(); },
        [](const std::string& e) {
            qv::log::warn(TARGET, "[verify_microphone_access] test stream error: {}", e);
        });
    if (!stream) return qv::unexpected("Cannot access microphone: " + stream.error());
    if (auto p = (*stream)->play(); !p) {
        stream->reset();
        return qv::unexpected("Cannot start microphone: " + p.error());
    }
    // Each check waits up to one interval but ends as soon as the first buffer arrives: the start
    // goes on the moment the microphone is known to deliver.
    for (int i = 0; i < checks; ++i) {
        if (received.wait_for(check_interval)) {
            stream->reset();
            qv::log::info(TARGET, "[verify_microphone_access] microphone access verified");
            return {};
        }
    }
    stream->reset();
    // Reached once every check has run out, after about 5 s with the defaults (50 checks of 100
    // ms). With checks at zero or below the loop is skipped and this error comes at once.
    return qv::unexpected(std::string(MICROPHONE_SILENT_MESSAGE));
}

}  // namespace qv::audio::devices
