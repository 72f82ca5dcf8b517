/*
 * Feeds two results with times in milliseconds to build_segments and checks that each becomes one
 * line with trimmed text, times in seconds, an id of its own and a UTC timestamp.
 */
#include "api/segment_builder.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(SegmentBuilder, OneTrimmedLineInSecondsPerResultInOrder) {
    const auto lines = qv::api::build_segments({{"  Bonjour à tous \n", 1500, 4000}, {"   ", 4000, 4250.5}});
    ASSERT_EQ(lines.size(), 2u);
    // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
    const std::regex id(R"(transcript-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    // The fraction may be absent, or have 3, 6 or 9 digits.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    for (const auto& s : lines) {
        EXPECT_TRUE(std::regex_match(s.id, id)) << s.id;
        EXPECT_TRUE(std::regex_match(s.timestamp, stamp)) << s.timestamp;
        EXPECT_FALSE(s.source);
        EXPECT_FALSE(s.translation);
    }
    EXPECT_NE(lines[0].id, lines[1].id);

    EXPECT_EQ(lines[0].text, "Bonjour à tous");
    EXPECT_EQ(lines[0].audio_start_time, 1.5);
    EXPECT_EQ(lines[0].audio_end_time, 4.0);
    EXPECT_EQ(lines[0].duration, 2.5);

    EXPECT_EQ(lines[1].text, "");  // an empty text stays an empty line
    EXPECT_EQ(lines[1].audio_start_time, 4.0);
    EXPECT_EQ(lines[1].audio_end_time, 4.2505);
    EXPECT_EQ(lines[1].duration, 4.2505 - 4.0);  // the difference of the seconds, not (end - start) / 1000
}

}  // namespace
