#pragma once
// The system-audio tap: one mono stream of what other programs play. Every playback stream whose
// owner is not the excluded process is captured on its own (from its sink's monitor, limited to that
// stream), converted to the tap's rate and mono by the audio server, and summed into one signal.
// Playback streams that appear, move or go away are followed while the tap runs.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/expected.hpp"

namespace qv::platform {

// Summed mono blocks, in order, on the tap's own thread. Must not block for long.
using TapDataCallback = std::function<void(const float* samples, std::size_t count)>;

class ProcessTap {
public:
    virtual ~ProcessTap() = default;  // stops capturing; no callback runs after it returns
    virtual std::uint32_t sample_rate() const = 0;
    // Playback streams captured right now (for diagnostics and tests).
    virtual std::size_t followed_streams() const = 0;
};

// Fails when the audio server cannot be reached.
qv::expected<std::unique_ptr<ProcessTap>, std::string> open_process_tap(std::uint32_t sample_rate,
                                                                        pid_t excluded_pid,
                                                                        TapDataCallback on_data);

}  // namespace qv::platform
