#pragma once
// The microphone hot swap: replaces the live session's microphone stream with a stream on another
// input device while the recording goes on; the system-audio stream, the pipeline, the saver and the
// transcription are not touched.
//
// do_mic_swap checks the session under RECORDING_MANAGER, takes the old stream out and stops it,
// opens the new stream with no registry lock held (and without the stream-open gate of the start),
// checks the session again and installs the stream. From the take to the install the session has no
// microphone stream; after a failure past the first check it stays without one.
// perform_mic_hot_swap_task runs it once more after 500 ms while the session is still live and tells
// the page: "mic-device-switched" {device_name}, or after a failed retry "mic-swap-failed"
// {device_name, error}.
//
// The only caller is the microphone fallback, which holds MIC_SWAP_IN_PROGRESS around it, so one
// swap runs at a time. Every failure comes back as its text; nothing is thrown.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/recording_state.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::audio::recording_commands {

inline constexpr const char* SWAP_NO_MANAGER = "Recording manager not available";
inline constexpr const char* SWAP_NOT_RECORDING = "Recording stopped — aborting mic hot-swap";
inline constexpr const char* SWAP_SESSION_CHANGED_BEFORE = "Session changed before hot-swap — aborting";
inline constexpr const char* SWAP_MANAGER_GONE = "Recording manager gone during hot-swap";
inline constexpr const char* SWAP_SESSION_CHANGED_DURING =
    "Session changed during hot-swap — discarding stale mic stream";

inline constexpr std::chrono::milliseconds SWAP_PAUSE{50};
inline constexpr std::chrono::milliseconds SWAP_RETRY_WAIT{500};

// How the swap and the fallback spend their fixed waits; none sleeps. Tests hold one of them.
using WaitFn = std::function<void(std::chrono::milliseconds)>;
void wait_with(const WaitFn& wait, std::chrono::milliseconds d);

// One swap to the input device named `device_name` for the session whose state is `session`.
qv::expected<void, std::string> do_mic_swap(const std::string& device_name,
                                            const std::shared_ptr<RecordingState>& session,
                                            const WaitFn& wait = {});

// The swap with its single retry and the page's events.
qv::expected<void, std::string> perform_mic_hot_swap_task(shell::EventEmitter& events,
                                                          const std::string& device_name,
                                                          const std::shared_ptr<RecordingState>& session,
                                                          const WaitFn& wait = {});

}  // namespace qv::audio::recording_commands
