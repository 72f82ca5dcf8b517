#pragma once
// Helpers for tests over the synthetic Parakeet models (tools/gen_parakeet_test_models.py).
//
// In the tiny models, encoder frame j is samples [2j, 2j + 1]: the first names the token id, the
// second the duration index (0..4). Ids: 0 " Hello", 1 ",", 2 " world", 3 ".", 4 " say", 5 " (",
// 6 "a", 7 ")", 8 " now", 9 "<blk>".
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "parakeet_engine/parakeet_engine.hpp"

namespace qv::test {

inline constexpr int TINY_BLANK = 9;

std::filesystem::path tiny_models();         // quantized file names, 5 duration logits
std::filesystem::path no_duration_models();  // regular file names, no duration logits

// Samples whose encoder frames carry these (token, duration index) pairs.
std::vector<float> script_frames(const std::vector<std::pair<float, float>>& frames);

// Copies a generated model folder's own files (the networks and the vocabulary) to dst.
void copy_model(const std::filesystem::path& from, const std::filesystem::path& dst);

// A sparse file of exactly `size` bytes.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// A test catalogue entry over a generated folder's real file sizes.
qv::parakeet_engine::ParakeetModelSpec spec_for(const std::string& name, const std::filesystem::path& folder,
                                                const std::string& base_url = "http://127.0.0.1:1/none");

// Runs the generator with extra arguments; fails the test when it does.
void generate_models(const std::filesystem::path& out, const std::vector<std::string>& args);

// What the program stand-in says for every utterance it hears (the recording fixtures speak it too).
inline constexpr const char* STAND_IN_SENTENCE = "The budget review moves to Thursday afternoon.";

// How the stand-in installed as the program's default catalogue model behaves. Both carry the
// catalogue's exact file sizes (sparse), as a finished download does.
enum class StandIn {
    // The real model's frame rate (10 ms hops, subsampling 8); it says `sentence` once per
    // utterance, a word per 320 ms at most, whatever the speech, at a small cost per second.
    Sentence,
    // Far slower than real time: 10 ms frames whose samples name the tokens (a decoder call per
    // frame, up to three tokens each), and every call busy for about 4 GFLOP. Seconds of speech
    // cost it minutes: a backlog that no stop can wait for.
    Backlog,
};

// Puts the stand-in into `model_dir` (the default catalogue model's folder of a program's home).
// It is generated once per build tree and kind, with the runtime's optimised copies made beside it,
// and linked into place: every program of a test run opens it at the cost of a cached model
// rather than paying each time for the first optimisation of a 650 MB encoder.
void install_program_stand_in(const std::filesystem::path& model_dir, StandIn kind = StandIn::Sentence,
                              const std::string& sentence = STAND_IN_SENTENCE);

// The text of the log file (tests run in file mode; qv::log::install() is called on first use).
std::string log_text();

}  // namespace qv::test
