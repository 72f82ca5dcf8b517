/*
 * Plays silence on an output device for a given time to wake its audio connection. Both entry
 * points look up the device, check its sample format, open a silent stream, start it, sleep, and
 * then close it. One blocks its caller and fails when the named device can't be used; the other
 * runs as a blocking task, falls back to the default output, and reports its result through a
 * future.
 */
#include "audio/devices/audio_wake.hpp"

#include <thread>

#include "audio/devices/device_helpers.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"

namespace qv::audio::devices {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::recording_manager";

bool wake_format_ok(const platform::StreamConfig& c) {
    return c.format == platform::SampleFormat::I16 || c.format == platform::SampleFormat::F32;
}

// Prefers the name the configuration carries and uses the enum's own name only when that is empty.
std::string format_name(const platform::StreamConfig& c) {
    return c.format_name.empty() ? std::string(platform::to_string(c.format)) : c.format_name;
}

// The stream is opened as F32 whatever format the device reports; the copied configuration leaves
// the device's own untouched. The callback writes nothing, so the zeroed buffers go out as
// silence. The flag only selects the wording of the error log.
qv::expected<std::unique_ptr<platform::OutputStream>, std::string> silent_stream(
    platform::AudioHost& host, const platform::HostDevice& device, bool for_swap) {
    platform::StreamConfig cfg = device.config;
    cfg.format = platform::SampleFormat::F32;
    return host.open_output(
        device, cfg, platform::OutputOptions{}, [](const platform::OutputBuffer&) {},  // buffers arrive zeroed
        [for_swap](const std::string& e) {
            if (for_swap) {
                qv::log::error(TARGET, "[AUDIO_WAKE] Hot-swap wake error: {}", e);
            } else {
                qv::log::error(TARGET, "[AUDIO_WAKE] Output stream error: {}", e);
            }
        });
}

}  // namespace

// Blocks the calling thread for the whole duration, so it does not belong on a thread that must
// stay responsive. Each failure before the sleep returns at once with its error text.
qv::expected<void, std::string> wake_audio_connection_sync(platform::AudioHost& host, const std::string& name,
                                                           std::chrono::milliseconds duration) {
    qv::log::info(TARGET, "[AUDIO_WAKE] Waking audio via speaker: '{}'", name);
    auto device = playback_output_device(host, name);
    if (!device) return qv::unexpected(device.error());
    qv::log::info(TARGET, "[AUDIO_WAKE] Output config: {} Hz, {} channels", device->config.sample_rate,
                  device->config.channels);
    // Tests the device's reported format, not the F32 that the stream will use, so a device
    // reporting anything other than I16 or F32 is refused before a stream is opened.
    if (!wake_format_ok(device->config))
        return qv::unexpected("Unsupported sample format: " + format_name(device->config));
    auto stream = silent_stream(host, *device, false);
    if (!stream) return qv::unexpected(stream.error());
    if (auto r = (*stream)->play(); !r) return qv::unexpected(r.error());
    qv::log::info(TARGET, "[AUDIO_WAKE] Playing silence for {} ms to wake audio connection...",
                  duration.count());
    std::this_thread::sleep_for(duration);
    // Destroys the stream itself, not the expected around it, so it is gone before completion is
    // logged.
    stream->reset();
    qv::log::info(TARGET, "[AUDIO_WAKE] Audio wake completed");
    return {};
}

std::future<qv::expected<void, std::string>> wake_audio_connection_for_swap(
    std::shared_ptr<platform::AudioHost> host, std::string name, std::chrono::milliseconds duration) {
    // The captures are copies: the task shares ownership of the host and keeps its own name, so
    // both outlive the caller's scope.
    return rt::spawn_blocking([host, name, duration]() -> qv::expected<void, std::string> {
        qv::log::info(TARGET, "[AUDIO_WAKE] Hot-swap wake via speaker: '{}'", name);
        auto device = playback_output_device(*host, name);
        if (!device) {
            qv::log::info(TARGET,
                          "[AUDIO_WAKE] '{}' not found or config failed — using default output device", name);
            // Any lookup error leads here, not just a missing name. Only when there is no default
            // output either does the wake fail.
            auto d = host->default_output();
            if (!d) return qv::unexpected(std::string("No output device available for wake"));
            device = *d;
        }
        // The check comes after the fallback, so it covers whichever device was chosen.
        if (!wake_format_ok(device->config))
            return qv::unexpected("Unsupported sample format for wake: " + format_name(device->config));
        auto stream = silent_stream(*host, *device, true);
        if (!stream) return qv::unexpected(stream.error());
        if (auto r = (*stream)->play(); !r) return qv::unexpected(r.error());
        std::this_thread::sleep_for(duration);
        stream->reset();
        qv::log::info(TARGET, "[AUDIO_WAKE] Hot-swap wake completed");
        return {};
    });
}

}  // namespace qv::audio::devices
