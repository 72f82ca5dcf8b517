/*
 * Turns raw float samples into an AAC file by piping them through an ffmpeg child. The three entry
 * points narrow down to one: encode_samples views its floats as bytes, encode_single_audio wraps
 * the bytes in a one-shot source, and encode_stream runs the child and turns its outcome into an
 * error text. The details of a failure go to the log, while the caller gets a short message.
 */
#include "audio/recording/encode.hpp"

#include <fmt/ranges.h>

#include <bit>

#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::encode";

}  // namespace

expected<void, std::string> encode_single_audio(std::string_view bytes, std::uint32_t sample_rate,
                                                std::uint16_t channels, const std::filesystem::path& output,
                                                Millis limit) {
    log::debug(TARGET, "Starting FFmpeg process for {} bytes of audio data", bytes.size());
    // Refused before ffmpeg is looked up or started, so no output file is created for empty input.
    if (bytes.empty()) return unexpected(std::string("No audio data provided for encoding"));
    bool given = false;
    return encode_stream(
        [&]() -> std::string_view {
            // An empty view means end of input, so the second call has to return one; without the
            // flag the same bytes would be fed until the limit. Capturing by reference works
            // because encode_stream returns only after the child is done.
            if (given) return {};
            given = true;
            return bytes;
        },
        sample_rate, channels, output, limit);
}

expected<void, std::string> encode_stream(const InputSource& input, std::uint32_t sample_rate,
                                          std::uint16_t channels, const std::filesystem::path& output,
                                          Millis limit) {
    auto ffmpeg = find_ffmpeg_path();
    if (!ffmpeg)
        return unexpected(std::string("FFmpeg not found. Please install FFmpeg to save recordings."));
    log::debug(TARGET, "Using FFmpeg at: {:?}", ffmpeg->string());
    const std::string out = output.string();
    if (!qv::text::valid_utf8(out)) return unexpected(std::string("Output path is not valid UTF-8"));

    // Options before -i describe the input, which is raw and has no header to give its rate or
    // channels; those after it describe the output. The explicit mp4 format makes the result
    // independent of the output's extension. Without -y, ffmpeg does not replace an existing file.
    const std::vector<std::string> args = {"-f",         "f32le",
                                           "-ar",        std::to_string(sample_rate),
                                           "-ac",        std::to_string(channels),
                                           "-i",         "pipe:0",
                                           "-c:a",       "aac",
                                           "-b:a",       "192k",
                                           "-profile:a", "aac_low",
                                           "-movflags",  "+faststart",
                                           "-f",         "mp4",
                                           out};
    log::debug(TARGET, "FFmpeg command: {:?} {}", ffmpeg->string(), fmt::join(args, " "));
    auto run = run_child_streamed(*ffmpeg, args, input, limit);
    if (!run) {
        log::error(TARGET, "{}", run.error());
        return unexpected(std::string("Failed to spawn FFmpeg process"));
    }
    log::debug(TARGET, "FFmpeg process exited with status: {}", run->status);
    log::debug(TARGET, "FFmpeg stderr: {}", run->err);
    // Checked ahead of success, because a timed-out run also counts as unsuccessful and would
    // otherwise be reported as a plain exit status.
    if (run->timed_out) {
        log::error(TARGET, "FFmpeg encode passed its limit of {} ms and was stopped", limit.count());
        return unexpected(std::string(TIMED_OUT_TEXT));
    }
    if (run->success) return {};
    log::error(TARGET, "FFmpeg process failed with status: {}", run->status);
    log::error(TARGET, "FFmpeg stderr: {}", run->err);
    return unexpected(fmt::format("FFmpeg process failed with status: {}", run->status));
}

expected<void, std::string> encode_samples(std::span<const float> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels, const std::filesystem::path& output,
                                           Millis limit) {
    static_assert(std::endian::native == std::endian::little, "samples are passed as little-endian floats");
    // A view, not a copy: one second of mono at 48 kHz is 48000 samples, passed as 192000 bytes.
    std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
    return encode_single_audio(bytes, sample_rate, channels, output, limit);
}

}  // namespace qv::audio::recording
