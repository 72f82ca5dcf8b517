#pragma once
// The audio wake: silence played on an output device for a moment, so that a sleeping audio route
// (a Bluetooth headset) is up before capture begins or the microphone is swapped. Best effort: the
// callers log a failure and go on.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::audio::devices {

// The named output device only. Blocks its thread for `duration`.
qv::expected<void, std::string> wake_audio_connection_sync(
    platform::AudioHost& host, const std::string& name,
    std::chrono::milliseconds duration = std::chrono::milliseconds(300));

// The named output device, else the server's default; runs on the blocking pool.
std::future<qv::expected<void, std::string>> wake_audio_connection_for_swap(
    std::shared_ptr<platform::AudioHost> host, std::string name,
    std::chrono::milliseconds duration = std::chrono::milliseconds(150));

}  // namespace qv::audio::devices
