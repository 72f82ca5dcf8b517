#pragma once
// The callbacks every input stream is built with: the data callback converts the device's sample
// format to 32-bit float (float buffers pass through without a copy) and hands the interleaved
// samples to the capture stage; the error callback hands the layer's error to the same stage.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/capture/audio_capture.hpp"
#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::audio::capture {

// 8- and 16-bit samples are divided by 127 and 32767 (the most negative ones land slightly below
// -1.0); 32-bit samples are rounded to float and scaled by 2^-31. No clamping.
std::vector<float> convert_i8(const std::int8_t* in, std::size_t n);
std::vector<float> convert_i16(const std::int16_t* in, std::size_t n);
std::vector<float> convert_i32(const std::int32_t* in, std::size_t n);

// The data callback's work for one delivered buffer.
void deliver_buffer(AudioCapture& capture, const platform::InputBuffer& buffer);

// Builds an input stream on `device` in `config`'s format whose callbacks feed `capture`. Formats
// other than i8, i16, i32 and f32 fail with "Unsupported sample format: {}".
qv::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
    platform::AudioHost& host, const platform::HostDevice& device, const platform::StreamConfig& config,
    std::shared_ptr<AudioCapture> capture);

}  // namespace qv::audio::capture
