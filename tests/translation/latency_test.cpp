// Latency tracing under the translation names: the bounded speech-end memory and the trace line.
#include "translation/latency.hpp"

#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"

namespace qv::translation::latency {
namespace {

// Eviction goes by first recording, not by last update. Traces left by other tests would be older
// still and leave first, so the expectations hold with them present.
TEST(SpeechEnds, KeepThe512FirstRecordedMostRecentlyAndReplaceInPlace) {
    record_speech_end("ends:0", 10);
    record_speech_end("ends:1", 11);
    record_speech_end("ends:0", 20);  // replaced, not moved to the back
    EXPECT_EQ(speech_end_us("ends:0"), 20u);
    // Adds ends:2 to ends:511, which with the first two makes exactly 512.
    for (int i = 2; i < 512; ++i) record_speech_end("ends:" + std::to_string(i), 100 + i);
    EXPECT_EQ(speech_end_us("ends:0"), 20u) << "512 traces are kept";
    record_speech_end("ends:512", 7);
    EXPECT_EQ(speech_end_us("ends:0"), std::nullopt) << "the 513th evicts the first recorded";
    EXPECT_EQ(speech_end_us("ends:1"), 11u);
    EXPECT_EQ(speech_end_us("ends:512"), 7u);
    EXPECT_EQ(speech_end_us("never"), std::nullopt);
}

TEST(TraceLine, NamesTheTraceTheStageAndTheMicroseconds) {
    qv::test::StderrCapture capture;
    mark_at("s:17", "translation_started", 1234);
    // Taken before mark(), so the stamp it writes must lie between this reading and one taken
    // afterwards.
    const std::uint64_t before = now_us();
    mark("s:17", "translation_finished");
    const std::string log = capture.text();
    EXPECT_NE(log.find("quorvantelix_latency] trace=s:17 stage=translation_started elapsed_us=1234"),
              std::string::npos)
        << log;
    const auto at = log.find("trace=s:17 stage=translation_finished elapsed_us=");
    ASSERT_NE(at, std::string::npos) << log;
    // 49 is the length of the text searched for above, so the parse starts at the first digit;
    // stoull stops at the first character that is not one.
    const std::uint64_t stamped = std::stoull(log.substr(at + 49));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, now_us());
    EXPECT_GE(now_us(), before);
}

}  // namespace
}  // namespace qv::translation::latency
