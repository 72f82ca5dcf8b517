#pragma once
// Playback streams of the audio device layer (float32, interleaved). The fill callback writes the
// next samples on the layer's thread; an error callback hears of a device that went away.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::platform {

using OutputFillCallback = std::function<void(float* out, std::size_t samples)>;

class OutputStream {
public:
    virtual ~OutputStream() = default;  // closes the stream; no callback runs after it returns
    virtual qv::expected<void, std::string> play() = 0;
};

// Opens a playback stream on the sink `device_id` (the server's default when empty), paused until
// play().
qv::expected<std::unique_ptr<OutputStream>, std::string> open_output_stream(const std::string& device_id,
                                                                            const StreamConfig& config,
                                                                            OutputFillCallback fill,
                                                                            StreamErrorCallback on_error);

}  // namespace qv::platform
