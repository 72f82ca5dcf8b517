// The meeting audio lookup on real folders: which file is chosen, and every way it is refused.
#include "audio/recording/resolve_recording.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::audio::recording::RECORDING_UNAVAILABLE;
using qv::audio::recording::resolve_recording;

class ResolveRecording : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(qv::test::make_temp_dir("resolve"));
        root = base / "recordings";
        other = base / "configured";
        fs::create_directories(root);
        fs::create_directories(other);
    }
    fs::path meeting(const std::string& name, const std::vector<std::string>& files) {
        fs::path folder = root / name;
        fs::create_directories(folder);
        for (const auto& f : files) qv::test::write_file(folder / f, "x");
        return folder;
    }
    // The chosen file name, "null", or "refused".
    std::string answer(const fs::path& folder, std::vector<fs::path> roots = {}) {
        if (roots.empty()) roots = {root, other};
        auto r = resolve_recording(folder, roots);
        if (!r) {
            EXPECT_EQ(r.error(), RECORDING_UNAVAILABLE);
            return "refused";
        }
        return *r ? (*r)->filename().string() : "null";
    }
    fs::path base, root, other;
};

TEST_F(ResolveRecording, PicksTheAudioFileByNameAndPreference) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"audio.wav", "audio.mp4"}, "audio.mp4"},
        {{"audio.WAV", "audio.flac"}, "audio.WAV"},  // sorts before audio.flac; the extension ignores case
        {{"Audio.mp4"}, "null"},
        {{"audio.m4b", "notes.txt"}, "null"},
        {{"audio.webm", "transcripts.json"}, "audio.webm"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const fs::path folder = meeting("m" + std::to_string(i++), c.files);
        EXPECT_EQ(answer(folder), c.expected) << folder;
    }
    // The answer is the canonical path itself.
    auto full = resolve_recording(root / "m0", {root});
    ASSERT_TRUE(full && *full);
    EXPECT_EQ(**full, root / "m0" / "audio.mp4");
}

TEST_F(ResolveRecording, RefusesWhatLiesOutsideTheRootsOrIsNotAPlainFile) {
    // The root itself, a relative folder, ".." steps, a folder outside every root.
    EXPECT_EQ(answer(root), "refused");
    EXPECT_EQ(answer(fs::path("recordings/m")), "refused");
    meeting("inside", {"audio.mp4"});
    EXPECT_EQ(answer(root / "inside" / ".." / "inside"), "refused");
    fs::create_directories(base / "elsewhere");
    qv::test::write_file(base / "elsewhere" / "audio.mp4", "x");
    EXPECT_EQ(answer(base / "elsewhere"), "refused");
    // A folder inside a root through a symbolic link that leads outside.
    fs::create_directory_symlink(base / "elsewhere", root / "linked");
    EXPECT_EQ(answer(root / "linked"), "refused");
    // A preferred candidate that is a symbolic link is refused even beside a regular audio.wav.
    const fs::path folder = meeting("link", {"audio.wav"});
    fs::create_symlink(base / "elsewhere" / "audio.mp4", folder / "audio.mp4");
    EXPECT_EQ(answer(folder), "refused");
    // A folder named like the audio file.
    const fs::path dir = meeting("dir", {});
    fs::create_directory(dir / "audio.mp4");
    EXPECT_EQ(answer(dir), "refused");
}

TEST_F(ResolveRecording, RemovedFoldersAndUnusableRootsAreNoError) {
    const fs::path gone = meeting("gone", {"audio.mp4"});
    fs::remove_all(gone);
    EXPECT_EQ(answer(gone), "null");
    // A relative root and a missing root are skipped; the next root still counts.
    const fs::path folder = other / "m";
    fs::create_directories(folder);
    qv::test::write_file(folder / "audio.mp3", "x");
    EXPECT_EQ(answer(folder, {fs::path("relative"), base / "missing", other}), "audio.mp3");
}

}  // namespace
