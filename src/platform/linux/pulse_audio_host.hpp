#pragma once
// The AudioHost on the PulseAudio client API (threaded main loop). Works against PipeWire's PulseAudio
// server too. Names are the servers' descriptions; sources that monitor a sink are not inputs.
#include <chrono>
#include <memory>

#include "platform/audio_host.hpp"

namespace qv::platform::linux_pulse {

// Connects on first use and again after the server went away. Every wait on the server is bounded by
// `timeout`.
std::shared_ptr<AudioHost> make_pulse_audio_host(std::chrono::milliseconds timeout = std::chrono::seconds(8));

}  // namespace qv::platform::linux_pulse
