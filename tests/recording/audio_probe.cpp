/*
 * Runs ffmpeg and ffprobe as child processes to turn encoded audio into samples or text that tests
 * can compare. A marked block that has been encoded can be decoded again and its tone starts
 * located, which shows where each block landed. Failed decoding gives an empty result, not an
 * error.
 */
#include "recording/audio_probe.hpp"

#include <cmath>
#include <cstring>

#include "util/proc.hpp"

namespace qv::test {

std::vector<float> decode_mono(const std::filesystem::path& path, unsigned rate) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path.string(), "-f", "f32le", "-ac", "1"};
    if (rate != 0) argv.insert(argv.end(), {"-ar", std::to_string(rate)});
    argv.push_back("-");
    auto r = proc::run(argv, std::chrono::minutes(5));
    if (!r || !r->status.success()) return {};
    // The division drops a trailing partial sample: 10 bytes give 2 floats.
    std::vector<float> out(r->out.size() / sizeof(float));
    std::memcpy(out.data(), r->out.data(), out.size() * sizeof(float));
    return out;
}

std::string probe_stream(const std::filesystem::path& path, const std::string& entries) {
    auto r = proc::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=" + entries, "-of", "default=noprint_wrappers=1", path.string()},
                       std::chrono::seconds(60));
    return r ? r->out : std::string();
}

std::vector<size_t> onsets(const std::vector<float>& samples, float level, size_t gap) {
    std::vector<size_t> found;
    // Starting at a full gap lets a sound at sample 0 count as an onset.
    size_t quiet = gap;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > level) {
            // The tone's own zero crossings stay below the level for a few samples only, far short
            // of the gap, so one burst gives one onset.
            if (quiet >= gap) found.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

std::vector<float> marked_block(size_t count, unsigned rate) {
    std::vector<float> block(count, 0.0f);
    for (size_t i = 0; i < std::min<size_t>(count, rate / 2); ++i)
        block[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
    return block;
}

}  // namespace qv::test
