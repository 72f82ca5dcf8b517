/*
 * Turns the buffers of an input stream into 32-bit float samples and passes them to an
 * AudioCapture. build_input_stream installs two callbacks on the host's stream; for each buffer
 * the data callback runs deliver_buffer, which picks the conversion by the buffer's own format.
 */
#include "audio/capture/stream_callbacks.hpp"

namespace qv::audio::capture {

// Dividing by 127 maps 127 to exactly 1.0, while -128 becomes about -1.008.
std::vector<float> convert_i8(const std::int8_t* in, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / 127.0f;
    return out;
}

std::vector<float> convert_i16(const std::int16_t* in, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / 32767.0f;
    return out;
}

std::vector<float> convert_i32(const std::int32_t* in, std::size_t n) {
    // A float cannot hold 2147483647, so the largest input rounds up to 2147483648 and gives
    // exactly 1.0; the most negative gives exactly -1.0.
    constexpr float scale = 1.0f / 2147483648.0f;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * scale;
    return out;
}

void deliver_buffer(AudioCapture& capture, const platform::InputBuffer& b) {
    switch (b.format) {
        case platform::SampleFormat::F32:
            capture.process_audio_data(static_cast<const float*>(b.data), b.samples);
            return;
        case platform::SampleFormat::I8:
            capture.process_audio_data(convert_i8(static_cast<const std::int8_t*>(b.data), b.samples));
            return;
        case platform::SampleFormat::I16:
            capture.process_audio_data(convert_i16(static_cast<const std::int16_t*>(b.data), b.samples));
            return;
        case platform::SampleFormat::I32:
            capture.process_audio_data(convert_i32(static_cast<const std::int32_t*>(b.data), b.samples));
            return;
        case platform::SampleFormat::U16:
        case platform::SampleFormat::U32:
        case platform::SampleFormat::Other:
            return;
    }
}

qv::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
    platform::AudioHost& host, const platform::HostDevice& device, const platform::StreamConfig& config,
    std::shared_ptr<AudioCapture> capture) {
    if (config.format == platform::SampleFormat::Other)
        return qv::unexpected("Unsupported sample format: " + config.format_name);
    // Each callback owns a share of the capture, so it stays alive for as long as the stream keeps
    // either of them.
    std::shared_ptr<AudioCapture> for_errors = capture;
    return host.open_input(
        device, config, [capture](const platform::InputBuffer& b) { deliver_buffer(*capture, b); },
        [for_errors](const std::string& e) { for_errors->handle_stream_error(e); });
}

}  // namespace qv::audio::capture
