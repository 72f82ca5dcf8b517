// The meeting folder's files around a re-transcription: which audio file is found, and how
// metadata.json is rewritten or created.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "audio/retranscription/retranscription.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::audio::retranscription;
using qv::test::make_temp_dir;
using qv::test::read_file;
using qv::test::write_file;

// Checks which audio file is found in a meeting folder, how metadata.json is updated, created or
// left alone, and what the completion payload looks like. Tests that need files build a temporary
// folder, call the function and compare its result or what is then on disk. Files made by
// folder_with hold the single letter x, so the search has to succeed on names without reading
// audio. The metadata tests cover four states of the file: a JSON object, another JSON value, text
// that is not JSON, and no file.
fs::path folder_with(const std::vector<std::string>& names) {
    const auto dir = make_temp_dir("meeting");
    for (const auto& n : names) write_file(dir / n, "x");
    return dir;
}

TEST(FindAudioFile, ProbeOrderCaseAndScan) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> found;
    };
    // The first two cases fix the order of the probe: audio.wav wins over recording.mp4 although
    // it is listed second, and audio.M4A wins over audio.wav although its extension is in
    // capitals.
    const std::vector<Case> cases = {
        {{"recording.mp4", "audio.wav"}, "audio.wav"},
        {{"audio.wav", "audio.M4A"}, "audio.M4A"},  // an import's copy keeps its extension's case
        {{"notes.txt", "call.FLAC"}, "call.FLAC"},
        {{"Audio.wav"}, "Audio.wav"},  // not a probed name (the stem's case counts), found by the scan
        {{"notes.txt", "metadata.json"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.front());
        const auto dir = folder_with(c.files);
        auto found = find_audio_file(dir);
        if (!c.found) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), "No audio file found in: " + dir.string());
            continue;
        }
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->filename().string(), *c.found);
    }
    // A folder that does not exist gives the same error as one without audio, not an exception.
    auto missing = find_audio_file("/nonexistent/qv-meeting");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No audio file found in: /nonexistent/qv-meeting");
}

TEST(RetranscriptionMetadata, ObjectIsUpdatedKeepingItsOtherKeys) {
    const auto dir = make_temp_dir("meeting");
    write_file(dir / "metadata.json",
               R"({"version":"1.0","meeting_id":"m1","audio_file":"audio.M4A","duration_seconds":3,)"
               R"("summary_language":"fr","detected_summary_language":"de","status":"recording","zeta":[1]})");
    // The id and the file name passed here differ from those in the file on purpose of the check:
    // the existing values must win, while the duration of 12.5 replaces the stored 3.
    ASSERT_TRUE(write_retranscription_metadata(dir, "other-id", 12.5, "ignored.mp4"));
    const std::string text = read_file(dir / "metadata.json");
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["audio_file"], "audio.M4A");
    EXPECT_EQ(doc["meeting_id"], "m1");
    EXPECT_EQ(doc["duration_seconds"], 12.5);
    EXPECT_EQ(doc["status"], "completed");
    EXPECT_EQ(doc["transcript_file"], "transcripts.json");
    EXPECT_EQ(doc["summary_language"], "fr");
    // The detected language goes, while summary_language, checked just above, stays.
    EXPECT_FALSE(doc.contains("detected_summary_language"));
    ASSERT_TRUE(doc["retranscribed_at"].is_string());
    EXPECT_TRUE(doc["retranscribed_at"].get<std::string>().ends_with("+00:00"));
    // Pretty-printed with two spaces, keys in byte order.
    EXPECT_EQ(text, doc.dump(2));
    EXPECT_LT(text.find("\"audio_file\""), text.find("\"duration_seconds\""));
    EXPECT_LT(text.find("\"transcript_file\""), text.find("\"zeta\""));
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(fs::exists(dir / ".metadata.json.tmp"));
}

TEST(RetranscriptionMetadata, NonObjectStaysAndMissingFileIsCreated) {
    const auto dir = make_temp_dir("meeting");
    // The uneven spacing makes a rewrite visible: parsing and dumping the array again would change
    // its bytes.
    const std::string array = "[1, 2,\n 3]";
    write_file(dir / "metadata.json", array);
    ASSERT_TRUE(write_retranscription_metadata(dir, "m1", 1.0, "audio.wav"));
    EXPECT_EQ(read_file(dir / "metadata.json"), array);

    // Text that cannot be parsed is reported as a failure, unlike the array above, which counts as
    // success. The file keeps its bytes in both cases.
    write_file(dir / "metadata.json", "{not json");
    EXPECT_FALSE(write_retranscription_metadata(dir, "m1", 1.0, "audio.wav"));
    EXPECT_EQ(read_file(dir / "metadata.json"), "{not json");

    fs::remove(dir / "metadata.json");
    // JSON has no number for infinity, so the duration is expected as null and the write still
    // succeeds.
    ASSERT_TRUE(write_retranscription_metadata(dir, "m1", std::numeric_limits<double>::infinity(), "audio.wav"));
    const auto doc = nlohmann::json::parse(read_file(dir / "metadata.json"));
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so this list checks which keys exist and not their
    // order in the file.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds",
                                              "meeting_id", "retranscribed_at", "source", "status",
                                              "transcript_file", "version"}));
    EXPECT_EQ(doc["source"], "retranscription");
    EXPECT_EQ(doc["audio_file"], "audio.wav");
    EXPECT_TRUE(doc["duration_seconds"].is_null());
    // All three stamps must be equal, so one reading of the clock has to serve them all.
    EXPECT_EQ(doc["created_at"], doc["retranscribed_at"]);
    EXPECT_EQ(doc["completed_at"], doc["retranscribed_at"]);
    EXPECT_EQ(doc["version"], "1.0");
}

TEST(RetranscriptionPayloads, CompleteKeysInByteOrder) {
    // An unset language is written as null and keeps its key. The second call shows the same for a
    // duration that is not a number.
    EXPECT_EQ(complete_payload({"m1", 3, 12.5, std::nullopt}).dump(),
              R"({"duration_seconds":12.5,"language":null,"meeting_id":"m1","segments_count":3})");
    EXPECT_EQ(complete_payload({"m1", 1, std::nan(""), "fr"}).dump(),
              R"({"duration_seconds":null,"language":"fr","meeting_id":"m1","segments_count":1})");
}

}  // namespace
