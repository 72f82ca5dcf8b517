#pragma once
// The device-event processor of a recording session and the microphone fallback it starts.
//
// The processor is one task per session: it takes the DeviceEvents of the session's device monitor
// until their channel closes, logs each, drops them while no recording runs or a stop is under way,
// and for every microphone disconnect starts trigger_mic_fallback_to_default as a detached task.
// A system-audio disconnect is only logged; a reconnect changes nothing (the fallback is sticky).
//
// The fallback moves the session to the server's default input (never a monitor) through the hot
// swap. MIC_SWAP_IN_PROGRESS admits one fallback at a time; others that arrive meanwhile are
// dropped, not queued; the flag is cleared however the admitted one ends. Each failed fallback
// raises MIC_FALLBACK_FAILED_ATTEMPTS, and the failure that takes it to 3 also announces
// "mic-recovery-exhausted"; from then on the session's disconnects end at once. A success resets
// the count. Every step that waited checks again that the session (identified by its RecordingState
// object) is still live; a fallback that outlives its session ends there, emitting nothing.
#include <chrono>
#include <memory>
#include <string>

#include "audio/devices/device_monitor.hpp"
#include "audio/recording_state.hpp"
#include "audio/session/mic_hot_swap.hpp"
#include "platform/audio_host.hpp"
#include "shell/event_emitter.hpp"

namespace qv::audio::recording_commands {

inline constexpr std::chrono::milliseconds FALLBACK_SETTLE_WAIT{150};
inline constexpr std::chrono::milliseconds FALLBACK_RETRY_WAIT{300};
inline constexpr std::uint32_t FALLBACK_FAILURE_LIMIT = 3;

// What the processor and its fallbacks reach: the page's events, the audio host whose default input
// the fallback takes (and whose outputs the pre-swap wake uses), and how the fixed waits are spent.
struct DeviceEventContext {
    std::shared_ptr<shell::EventEmitter> events;
    std::shared_ptr<platform::AudioHost> host;
    WaitFn wait;  // none: sleep
};

// Starts the processor on the run time and returns at once; it ends when `receiver` closes.
void spawn_device_event_processor(DeviceEventContext context,
                                  devices::AudioDeviceMonitor::EventChannel receiver,
                                  std::shared_ptr<RecordingState> session);

// The fallback for the lost microphone `lost_device` of the session whose state is `session`.
void trigger_mic_fallback_to_default(const DeviceEventContext& context, const std::string& lost_device,
                                     const std::shared_ptr<RecordingState>& session);

// "DeviceDisconnected { device_name: \"Mic\", device_type: Microphone }", as the log shows events.
std::string debug_form(const devices::DeviceEvent& event);

}  // namespace qv::audio::recording_commands
