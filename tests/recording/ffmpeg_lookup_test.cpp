/*
 * Checks the order in which ffmpeg is looked for, and what recording code reports when there is
 * none. The first test passes its folders and search path explicitly; the second goes through the
 * process's real PATH and needs to make the first lookup of its process, because that result is
 * kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/recording/ffmpeg.hpp"
#include "audio/recording/incremental_saver.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;

namespace {
// The script is never run; the owner's execute permission is what makes it count as a program.
void executable(const fs::path& p) {
    fs::create_directories(p.parent_path());
    qv::test::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
}
}  // namespace

TEST(FfmpegLookup, PrefersTheBundleThenSearchesThePath) {
    fs::path root = qv::test::make_temp_dir("bundle");
    fs::path macos = root / "Contents" / "MacOS";
    fs::create_directories(macos / "ffmpeg");  // a folder of that name is no program
    fs::path bin1 = root / "bin1", bin2 = root / "bin2";
    fs::create_directories(bin1);
    qv::test::write_file(bin1 / "ffmpeg", "not executable");
    executable(bin2 / "ffmpeg");
    const std::string path = bin1.string() + ":" + bin2.string();

    // The folder named ffmpeg and the non-executable file in bin1 are both passed over, which
    // leaves bin2.
    EXPECT_EQ(find_ffmpeg_path_internal(macos, path), bin2 / "ffmpeg");
    executable(root / "Contents" / "Resources" / "ffmpeg");
    // Paths compare element by element, so the expected value must keep the ".." as the lookup
    // builds it.
    EXPECT_EQ(find_ffmpeg_path_internal(macos, path), macos / "../Resources" / "ffmpeg");
    executable(root / "side" / "ffmpeg");
    EXPECT_EQ(find_ffmpeg_path_internal(root / "side", path), root / "side" / "ffmpeg");
    EXPECT_EQ(find_ffmpeg_path_internal(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(find_ffmpeg_path_internal(std::nullopt, bin1.string()), std::nullopt);
}

TEST(FfmpegLookup, AMissAtFirstUseStaysAMiss) {
    fs::path empty = qv::test::make_temp_dir("nobin");
    ::setenv("PATH", empty.c_str(), 1);
    EXPECT_FALSE(find_ffmpeg_path().has_value());
    // A program now exists on the PATH, yet the earlier miss still stands.
    executable(empty / "ffmpeg");
    EXPECT_FALSE(find_ffmpeg_path().has_value());

    fs::path folder = qv::test::make_temp_dir("meeting");
    EXPECT_EQ(IncrementalAudioSaver::create(folder, 48000).error(),
              "Checkpoints directory does not exist: " + (folder / ".checkpoints").string());
    fs::create_directories(folder / ".checkpoints");
    auto saver = IncrementalAudioSaver::create(folder, 48000);
    // At 48000 samples per second this is 30 seconds of silence, enough for this single call to
    // need ffmpeg.
    auto failed = saver->add_chunk(std::vector<float>(48000 * 30, 0.0f));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "FFmpeg not found. Please install FFmpeg to save recordings.");
    qv::test::write_file(folder / "audio.mp4", "bytes");
    EXPECT_EQ(validate_audio_file(folder / "audio.mp4").error(), "FFmpeg unavailable");
}
