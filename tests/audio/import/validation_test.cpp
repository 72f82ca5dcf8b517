// The check of a file chosen for import: accepted extensions, the size bound, and the duration from
// the container or, failing that, a full decode.
#include "audio/import/validation.hpp"

#include <gtest/gtest.h>

#include "audio/decoder/fixtures.hpp"
#include "support/test_env.hpp"

namespace qv::audio::import {
namespace {

namespace fs = std::filesystem;

// Checks validate_audio_file() on generated tones and on files made only for their name or size.
// Refusals are compared word for word, and this constant is the common end of the format messages.
// Accepted files are checked by the record they yield, with durations held to a tolerance because
// lossy codecs work in whole frames.
const std::string SUPPORTED = "Supported: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";

// Extends an empty file without writing its contents, so where the file system supports holes a 20
// GiB file takes almost no disk space.
void sparse(const fs::path& p, std::uintmax_t size) {
    qv::test::write_file(p, "");
    fs::resize_file(p, size);
}

TEST(AudioFileValidation, AcceptsByLowerCasedExtensionAndReportsTheFieldsInOrder) {
    const fs::path dir = qv::test::make_temp_dir("validate");
    qv::test::tone_file(dir / "talk.mp3", 2, 44100, 1);
    fs::rename(dir / "talk.mp3", dir / "talk.MP3");

    auto info = validate_audio_file(dir / "talk.MP3");
    ASSERT_TRUE(info) << info.error();
    const Json j = to_json(*info);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"path", "filename", "duration_seconds", "size_bytes", "format"}));
    EXPECT_EQ(j["path"], (dir / "talk.MP3").string());
    EXPECT_EQ(j["filename"], "talk");
    EXPECT_EQ(j["format"], "MP3");
    EXPECT_EQ(j["size_bytes"], fs::file_size(dir / "talk.MP3"));
    // An MP3 frame is 1152 samples, about 26 ms at 44100 Hz, so the tolerance leaves room for two
    // frames of padding.
    EXPECT_NEAR(j["duration_seconds"].get<double>(), 2.0, 0.06);
}

TEST(AudioFileValidation, RefusesByExistenceThenExtensionThenSize) {
    const fs::path dir = qv::test::make_temp_dir("refuse");
    qv::test::write_file(dir / "notes.txt", "words");
    qv::test::write_file(dir / "README", "words");
    sparse(dir / "huge.wav", (20ull << 30) + 1);
    // missing.txt also has a refused extension, so its message proves that existence is checked
    // first. README has no extension, which leaves the two dots of the message side by side.
    // huge.wav is one byte over the limit, too little to show in two decimals.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {dir / "missing.txt", "File does not exist: " + (dir / "missing.txt").string()},
        {dir / "notes.txt", "Unsupported format: .txt. " + SUPPORTED},
        {dir / "README", "Unsupported format: .. " + SUPPORTED},
        {dir / "huge.wav", "File too large: 20.00GB. Maximum supported size is 20GB"},
    };
    for (const auto& c : cases) {
        auto r = validate_audio_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    // Exactly 20 GiB passes the size check (and then fails only on its content).
    sparse(dir / "edge.wav", 20ull << 30);
    auto edge = validate_audio_file(dir / "edge.wav");
    ASSERT_FALSE(edge);
    EXPECT_EQ(edge.error().find("File too large"), std::string::npos) << edge.error();
}

TEST(AudioFileValidation, AContainerWithoutALengthIsMeasuredByDecodingAndAnOddStemGetsTheDefaultName) {
    const fs::path dir = qv::test::make_temp_dir("fallback");
    qv::test::tone_file(dir / "tone.aac", 2, 44100, 1, "-c:a aac -f adts");
    // A raw ADTS stream has no header with a total length, so the duration below can only come
    // from decoding.
    EXPECT_FALSE(extract_duration_from_metadata(dir / "tone.aac"));
    auto info = validate_audio_file(dir / "tone.aac");
    ASSERT_TRUE(info) << info.error();
    EXPECT_NEAR(info->duration_seconds, 2.0, 0.1);

    // These two bytes are not valid UTF-8, so the stem cannot serve as a title.
    const fs::path odd = dir / "\xff\xfe.aac";
    fs::copy_file(dir / "tone.aac", odd);
    auto named = validate_audio_file(odd);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->filename, "Imported Audio");
    // Each invalid byte becomes one U+FFFD (ef bf bd), which keeps the path valid as JSON text.
    EXPECT_EQ(named->path, (dir / "\xef\xbf\xbd\xef\xbf\xbd.aac").string());
}

}  // namespace
}  // namespace qv::audio::import
