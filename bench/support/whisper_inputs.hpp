#pragma once
// What the Whisper benchmarks decode: the library package's 16 kHz mono speech as floats, and a
// temporary models folder holding the generated random-weight model under its catalogue file name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::bench {

// The samples of a 16-bit PCM WAV file with a 44-byte header; aborts when there are none.
inline std::vector<float> wav_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (std::size_t o = 44; o + 1 < b.size(); o += 2) {
        std::int16_t v;
        std::memcpy(&v, &b[o], 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    if (out.empty()) std::abort();
    return out;
}

// temp/`folder` with `model` linked in as ggml-tiny-q5_1.bin (replacing an older link).
inline std::filesystem::path tiny_q5_1_models_folder(const std::string& folder,
                                                     const std::filesystem::path& model) {
    namespace fs = std::filesystem;
    fs::path d = fs::temp_directory_path() / folder;
    fs::create_directories(d);
    fs::remove(d / "ggml-tiny-q5_1.bin");
    fs::create_symlink(model, d / "ggml-tiny-q5_1.bin");
    return d;
}

}  // namespace qv::bench
