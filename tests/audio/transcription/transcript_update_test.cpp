/*
 * Checks the JSON form of transcript updates and source updates: what to_json writes, what the
 * parsers accept or refuse, and that values survive the way there and back. Tests of full updates
 * start from one sample record and change single fields of it. The remaining tests cover the
 * time-of-day text and the speech-detected event, which goes out once per recording and depends on
 * state that lasts until it is reset.
 */
#include "audio/transcription/transcript_update.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "transcription_fakes.hpp"

namespace {

using namespace qv::audio::transcription;

// Values follow the declaration order of the fields. The times are exact in binary, and the
// duration agrees with them: 2.25 - 1.5 = 0.75.
TranscriptUpdate sample() {
    return TranscriptUpdate{"rec", "Hello", "13:05:09", "system:S1", 7, 1.5, false, 0.85f, 1.5, 2.25, 0.75};
}

TEST(TranscriptUpdateRecord, WritesFieldsInOrderWithShortestFloats) {
    // The whole text is compared, so field order counts too. confidence is a float: widened to
    // double, 0.85f would print as 0.8500000238418579, so it has to be formatted as a float to
    // give 0.85.
    EXPECT_EQ(qv::json::dump(to_json(sample())),
              R"({"recording_session_id":"rec","text":"Hello","timestamp":"13:05:09","source":"system:S1",)"
              R"("sequence_id":7,"chunk_start_time":1.5,"is_partial":false,"confidence":0.85,)"
              R"("audio_start_time":1.5,"audio_end_time":2.25,"duration":0.75})");
    // JSON has no way to write NaN or infinity as a number, so both become null.
    auto odd = sample();
    odd.duration = std::numeric_limits<double>::quiet_NaN();
    odd.confidence = std::numeric_limits<float>::infinity();
    auto j = to_json(odd);
    EXPECT_TRUE(j["duration"].is_null());
    EXPECT_TRUE(j["confidence"].is_null());
}

TEST(TranscriptUpdateRecord, ReaderAcceptsObjectsInAnyOrderAndArrays) {
    auto round = parse_transcript_update(qv::json::dump(to_json(sample())));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, sample());

    auto reordered = parse_transcript_update(
        R"({"duration":0.75,"audio_end_time":2.25,"extra":1,"audio_start_time":1.5,"confidence":0.85,)"
        R"("is_partial":false,"chunk_start_time":1.5,"sequence_id":7,"source":"system:S1","timestamp":"13:05:09",)"
        R"("text":"Hello"})");
    ASSERT_TRUE(reordered) << reordered.error();
    auto expected = sample();
    expected.recording_session_id = "";
    EXPECT_EQ(*reordered, expected) << "a missing session id reads as empty; other keys are skipped";

    // In an array the position replaces the key, so the eleven values must stand in the order that
    // to_json writes.
    auto array =
        parse_transcript_update(R"(["rec","Hello","13:05:09","system:S1",7,1.5,false,0.85,1.5,2.25,0.75])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, sample());

    // Unlike a missing recording_session_id, a missing text is refused. Likewise null is refused
    // for a time, but read as 0 for a confidence, as the next test shows.
    const char* refused[] = {
        R"({"recording_session_id":"rec","timestamp":"t","source":"s","sequence_id":1,"chunk_start_time":0,)"
        R"("is_partial":false,"confidence":0,"audio_start_time":0,"audio_end_time":0,"duration":0})",  // no
                                                                                                       // text
        R"({"text":"a","text":"b"})",                                                 // repeated key
        R"(["rec","Hello","13:05:09","system:S1",7,1.5,false,0.85,1.5,2.25])",        // ten values
        R"(["rec","Hello","13:05:09","system:S1",7,1.5,false,0.85,null,2.25,0.75])",  // null time
        R"(["rec","Hello","13:05:09","system:S1",-7,1.5,false,0.85,1.5,2.25,0.75])",  // negative id
    };
    for (const char* text : refused) EXPECT_FALSE(parse_transcript_update(text)) << text;
}

// What a producer stores is what the session's listener reads back; a null confidence (a non-finite
// one on the wire) still reads, as 0.
TEST(TranscriptUpdateRecord, AConfidenceAlwaysSurvivesTheRoundTrip) {
    const float inf = std::numeric_limits<float>::infinity();
    // Each pair is the given value and the stored one. Only non-finite values change: NaN and
    // minus infinity become 0, plus infinity becomes 1. A finite 1.5 stays as it is, so there is
    // no clamping to 1.
    const std::pair<float, float> cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                             {inf, 1.0f},
                                             {-inf, 0.0f},
                                             {0.85f, 0.85f},
                                             {1.5f, 1.5f}};
    for (const auto& [given, stored] : cases) {
        auto u = sample();
        // Has to run before writing: a NaN would be written as null and read back as 0, and NaN
        // does not compare equal even to itself.
        u.confidence = finite_confidence(given);
        EXPECT_EQ(u.confidence, stored) << given;
        auto back = read_transcript_update(to_json(u));
        ASSERT_TRUE(back) << given << ": " << back.error();
        EXPECT_EQ(*back, u) << given;
    }
    // A null confidence must not cost the whole record; the other values, such as the text, are
    // still read.
    auto old = parse_transcript_update(R"(["rec","Hello","13:05:09","system:S1",7,1.5,false,null,1.5,2.25,0.75])");
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->confidence, 0.0f);
    EXPECT_EQ(old->text, "Hello");
}

// Here a missing recording_session_id is refused, whereas a full update reads it as empty. Unknown
// keys such as "x" are skipped and a repeated key is refused, as with full updates.
TEST(TranscriptSourceUpdateRecord, ReaderRequiresAllThreeFields) {
    TranscriptSourceUpdate expected{"rec", 4, "system:S2"};
    EXPECT_EQ(qv::json::dump(to_json(expected)),
              R"({"recording_session_id":"rec","sequence_id":4,"source":"system:S2"})");
    EXPECT_EQ(*parse_transcript_source_update(
                  R"({"source":"system:S2","x":0,"sequence_id":4,"recording_session_id":"rec"})"),
              expected);
    EXPECT_EQ(*parse_transcript_source_update(R"(["rec",4,"system:S2"])"), expected);
    EXPECT_FALSE(parse_transcript_source_update(R"({"sequence_id":4,"source":"s"})"));
    EXPECT_FALSE(parse_transcript_source_update(
        R"({"recording_session_id":"a","sequence_id":4,"source":"s","source":"t"})"));
}

TEST(TranscriptUpdateRecord, UtcTimeOfDayKeepsLeadingZeros) {
    using namespace std::chrono;
    auto at = [](long long s) { return system_clock::time_point(seconds(s)); };
    EXPECT_EQ(utc_time_of_day(at(13 * 3600 + 5 * 60 + 9)), "13:05:09");
    // The 20000 whole days drop out and 9 h 3 min 7 s remain, each part padded to two digits.
    EXPECT_EQ(utc_time_of_day(at(86400LL * 20000 + 9 * 3600 + 3 * 60 + 7)), "09:03:07");
    // Five seconds before the epoch gives midnight, not 23:59:55.
    EXPECT_EQ(utc_time_of_day(at(-5)), "00:00:00");
}

TEST(SpeechDetected, OncePerRecordingEvenAfterAFailedEmission) {
    qv::test::EventRecorder events;
    // The state outlives a single test, so it is cleared first; an earlier emission in the same
    // process would otherwise suppress this one.
    reset_speech_detected();
    events.fail("speech-detected");
    emit_chunk_speech_detected(events);
    emit_chunk_speech_detected(events);
    emit_streaming_speech_detected(events);
    // The failed first call still used up the recording's one event. The chunk and streaming calls
    // share that state, so three calls leave a single record.
    EXPECT_EQ(events.named("speech-detected").size(), 1u);
    EXPECT_EQ(qv::json::dump(events.all()[0].payload), R"({"message":"Speech activity detected"})");
    // After a reset one more event may go out, this time through the streaming call.
    reset_speech_detected();
    emit_streaming_speech_detected(events);
    EXPECT_EQ(events.named("speech-detected").size(), 2u);
}

}  // namespace
