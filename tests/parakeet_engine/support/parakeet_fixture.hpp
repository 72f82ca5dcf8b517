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

// Copies a generated model folder (all four files) to dst.
void copy_model(const std::filesystem::path& from, const std::filesystem::path& dst);

// A sparse file of exactly `size` bytes.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// A test catalogue entry over a generated folder's real file sizes.
qv::parakeet_engine::ParakeetModelSpec spec_for(const std::string& name, const std::filesystem::path& folder,
                                                const std::string& base_url = "http://127.0.0.1:1/none");

// Runs the generator with extra arguments; fails the test when it does.
void generate_models(const std::filesystem::path& out, const std::vector<std::string>& args);

// The text of the log file (tests run in file mode; qv::log::install() is called on first use).
std::string log_text();

}  // namespace qv::test
