/*
 * Checks how live transcript updates turn into the lines of a meeting's transcripts.json and of
 * the history kept in memory. JSON updates go through the two update functions into a sink, which
 * matches lines by sequence id, changes the shared history and writes the file; the tests then
 * read both back. The last test covers the separate writer that stores a finished list of segments
 * in one call.
 */
#include "audio/recording/transcripts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;
using qv::Json;

namespace {

// Builds a complete update. The sequence id decides which line it belongs to, and the default
// session is the one the tests pass as current.
Json update(std::uint64_t seq, const std::string& text, const std::string& session = "session-1") {
    Json j = Json::object();
    j["recording_session_id"] = session;
    j["text"] = text;
    j["timestamp"] = "10:00:01";
    j["source"] = "system:S1";
    j["sequence_id"] = seq;
    // The value stays a 32-bit float: the history shows 0.85, while widening it to a double for
    // the file gives 0.8500000238418579.
    j["confidence"] = qv::json::f32(0.85f);
    j["audio_start_time"] = 1.5;
    j["audio_end_time"] = 2.25;
    j["duration"] = 0.75;
    j["is_partial"] = true;
    return j;
}

Json source_update(std::uint64_t seq, const std::string& source) {
    return Json{{"recording_session_id", "session-1"}, {"sequence_id", seq}, {"source", source}};
}

// GoogleTest constructs the fixture anew for each test, so each gets its own folder and history.
// The sink must stay declared last, because members are initialized in declaration order and its
// initializer uses the other two.
struct SinkFixture : ::testing::Test {
    fs::path folder = qv::test::make_temp_dir("meeting");
    std::shared_ptr<TranscriptHistory> history = std::make_shared<TranscriptHistory>();
    TranscriptSink sink{folder, history, std::make_shared<std::mutex>()};

    // After a parse failure is recorded, an empty Json is returned, so the missing value is not
    // dereferenced.
    Json file() {
        auto parsed = qv::json::parse_strict(qv::test::read_file(folder / "transcripts.json"));
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
        return parsed ? *parsed : Json();
    }
};

}  // namespace

// Five updates leave two lines. The second update with id 1 replaces the text of the first and
// keeps its place before id 2; the one from session-0 and the one without ids are ignored.
TEST_F(SinkFixture, APartialAndItsFinalBecomeOneLineInPlace) {
    on_transcript_update(update(1, "hello wor"), "session-1", &sink);
    on_transcript_update(update(2, "second"), "session-1", &sink);
    on_transcript_update(update(1, "hello world"), "session-1", &sink);
    on_transcript_update(update(3, "late line of an old session", "session-0"), "session-1", &sink);
    on_transcript_update(Json{{"text", "no ids"}}, "session-1", &sink);

    Json j = file();
    ASSERT_EQ(j["total_segments"], 2);
    EXPECT_EQ(j["segments"][0]["text"], "hello world");
    EXPECT_EQ(j["segments"][0]["id"], "seg_1");
    EXPECT_EQ(j["segments"][1]["text"], "second");
    EXPECT_EQ(j["version"], "1.0");
    EXPECT_EQ(sink.history().size(), 2u);
    // The temporary file must be gone once an update has been written.
    EXPECT_FALSE(fs::exists(folder / ".transcripts.json.tmp"));
}

TEST_F(SinkFixture, FileLayoutSortsKeysAndWritesDoublesOfTheConfidence) {
    on_transcript_update(update(7, "x"), "session-1", &sink);
    std::string text = qv::test::read_file(folder / "transcripts.json");
    // The position 0 pins the very start of the file: two-space indentation and last_updated as
    // the first key, since the keys are sorted.
    EXPECT_EQ(text.find("{\n  \"last_updated\": \""), 0u) << text;
    EXPECT_NE(text.find("\"confidence\": 0.8500000238418579"), std::string::npos);
    // The file ends without a newline.
    EXPECT_NE(text.back(), '\n');
    // The names id and text carry their quotes so that they match whole keys and not a part of
    // another one, such as sequence_id.
    const char* order[] = {"audio_end_time", "audio_start_time", "confidence", "display_time", "duration",
                           "\"id\"",         "sequence_id",      "source",     "\"text\""};
    size_t at = 0;
    for (const char* key : order) {
        // Each search starts at the previous hit, so a key that comes too early in the file is not
        // found and the test fails.
        size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_LT(text.find("\"segments\""), text.find("\"total_segments\""));
    EXPECT_LT(text.find("\"total_segments\""), text.find("\"version\""));

    // The UI's history keeps the declared order and the 32-bit confidence.
    EXPECT_EQ(qv::json::dump(to_history_json(sink.history()[0])),
              R"({"id":"seg_7","text":"x","audio_start_time":1.5,"audio_end_time":2.25,"duration":0.75,)"
              R"("display_time":"10:00:01","confidence":0.85,"sequence_id":7,"source":"system:S1"})");
}

TEST_F(SinkFixture, SourceUpdatesChangeKnownLinesOnly) {
    on_transcript_source_update(source_update(9, "system:S2"), "session-1", &sink);
    EXPECT_FALSE(fs::exists(folder / "transcripts.json"));  // unknown id: nothing written

    on_transcript_update(update(9, "who said it"), "session-1", &sink);
    on_transcript_source_update(source_update(9, "system:S2"), "session-1", &sink);
    // Repeated source updates for one line overwrite each other, and the last one stands.
    on_transcript_source_update(source_update(9, "system:S3"), "session-1", &sink);
    EXPECT_EQ(file()["segments"][0]["source"], "system:S3");

    // The whole text is compared, last_updated included, so an unknown id must leave even that
    // stamp alone.
    std::string before = qv::test::read_file(folder / "transcripts.json");
    on_transcript_source_update(source_update(10, "system:S4"), "session-1", &sink);
    EXPECT_EQ(qv::test::read_file(folder / "transcripts.json"), before);
}

TEST_F(SinkFixture, NonFiniteTimesAreWrittenAsNullAndTheFileStaysReadable) {
    TranscriptSegment s;
    s.id = "seg_1";
    s.text = "t";
    s.sequence_id = 1;
    // JSON has no form for NaN or infinity. Both must come out as null, or the strict parse in
    // file() would reject the file.
    s.audio_start_time = std::numeric_limits<double>::quiet_NaN();
    s.audio_end_time = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(sink.add(s).has_value());
    Json j = file();
    EXPECT_TRUE(j["segments"][0]["audio_start_time"].is_null());
    EXPECT_TRUE(j["segments"][0]["audio_end_time"].is_null());
    // The source was never set, and an unset source is left out of the file, not written as null.
    EXPECT_FALSE(j["segments"][0].contains("source"));
}

TEST_F(SinkFixture, ALineWhoseConfidenceCameAsNullIsStillSaved) {
    Json j = update(4, "kept");
    // A null confidence is taken as 0.0 and the line is kept, but an update that lacks the key
    // altogether is dropped. That leaves one segment out of two updates.
    j["confidence"] = nullptr;
    on_transcript_update(j, "session-1", &sink);
    Json without = update(5, "dropped");
    without.erase("confidence");
    on_transcript_update(without, "session-1", &sink);
    Json f = file();
    ASSERT_EQ(f["total_segments"], 1);
    EXPECT_EQ(f["segments"][0]["text"], "kept");
    EXPECT_EQ(f["segments"][0]["confidence"], 0.0);
}

TEST(TranscriptSinkWithoutFolder, KeepsHistoryInMemoryOnly) {
    auto history = std::make_shared<TranscriptHistory>();
    // Without a folder the sink has nowhere to write, yet the update must still reach the history
    // object handed in here.
    TranscriptSink sink(std::nullopt, history, std::make_shared<std::mutex>());
    on_transcript_update(update(1, "kept"), "session-1", &sink);
    ASSERT_EQ(sink.history().size(), 1u);
    EXPECT_EQ(history->segments[0].text, "kept");
}

TEST(SharedTranscriptWriter, NumbersPositionsAndWritesNullForMissingTimes) {
    fs::path folder = qv::test::make_temp_dir("import");
    // An empty list still produces a complete file, with a count of 0 and an empty array.
    ASSERT_TRUE(write_transcripts_json(folder, {}).has_value());
    auto empty = qv::json::parse_strict(qv::test::read_file(folder / "transcripts.json"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)["total_segments"], 0);
    EXPECT_TRUE((*empty)["segments"].is_array() && (*empty)["segments"].empty());

    StoredTranscriptSegment a, b;
    a.id = "a", a.text = "one", a.timestamp = "00:01", a.audio_start_time = 1.0;
    // b has no times at all and a has only a start, so a's end time is the one expected as null.
    b.id = "b", b.text = "two", b.timestamp = "00:02";
    ASSERT_TRUE(write_transcripts_json(folder, {a, b}).has_value());
    auto j = qv::json::parse_strict(qv::test::read_file(folder / "transcripts.json"));
    ASSERT_TRUE(j.has_value());
    // This writer numbers segments by position from 0, so b, the second one, gets 1.
    EXPECT_EQ((*j)["segments"][1]["sequence_id"], 1);
    EXPECT_TRUE((*j)["segments"][0]["audio_end_time"].is_null());
    EXPECT_EQ((*j)["segments"][0]["timestamp"], "00:01");
    // A missing time is written as null, but this writer puts no confidence key in the file at
    // all.
    EXPECT_FALSE((*j)["segments"][0].contains("confidence"));
}
