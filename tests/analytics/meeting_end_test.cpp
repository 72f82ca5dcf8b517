// The recording stop's meeting-end report through the program's stop services and the analytics
// slot, over a session assembled in process (real pipeline, saver, ffmpeg and transcription task).
#include <gtest/gtest.h>

#include "analytics/client.hpp"
#include "analytics/commands.hpp"
#include "app/recording_stop.hpp"
#include "audio/session/stop_fixture.hpp"
#include "fakes/analytics_event_client.hpp"
#include "util/log.hpp"

namespace {

using namespace qv::analytics;
using qv::test::FakeEventClient;
using qv::test::LiveSession;

// The stop command turns the client lookup's error into this warning instead of failing.
const std::string NOT_INIT_WARNING = "⚠️ Failed to track analytics: Analytics client not initialized";

std::string log_text() {
    const auto& setup = qv::log::install();
    return setup.file ? qv::test::read_file(*setup.file) : std::string();
}

struct MeetingEndReport : ::testing::Test {
    void SetUp() override {
        qv::log::install();
        ANALYTICS_CLIENT.clear();
    }
    // The slot is global, so a client left here would change what the next case's stop reports.
    void TearDown() override { ANALYTICS_CLIENT.clear(); }

    // Records a few seconds, stops with the program's stop services and answers what the log gained.
    std::string record_and_stop(LiveSession& s) {
        auto services = s.services();
        // The program's stop services go into the session's services before commit() and the
        // feeding, so the stop below makes the real report.
        app_lib::install_recording_stop_services(*s.app, *services);
        s.commit();
        s.feed(6);
        // Measuring after the feeding keeps the recording's own log lines out of the result.
        const std::size_t before = log_text().size();
        // Success is expected in each case that uses this helper, with or without a client: the
        // report must not decide the outcome of a stop.
        EXPECT_TRUE(qv::audio::recording_commands::stop_recording(*s.app, *services, ""));
        return log_text().substr(before);
    }
};

TEST_F(MeetingEndReport, WithoutAClientTheStopWarnsAndStillSaves) {
    LiveSession s;
    const std::string logged = record_and_stop(s);
    EXPECT_NE(logged.find(NOT_INIT_WARNING), std::string::npos) << logged;
    EXPECT_EQ(s.events.of("recording-stopped").at(0)["persistence"]["status"], "saved");
}

TEST_F(MeetingEndReport, TheClientThatInitBuildsTakesTheReportSilently) {
    // There is no event client behind this one, so the report goes nowhere, but a filled slot is
    // enough to avoid the warning.
    ANALYTICS_CLIENT.replace(std::make_shared<AnalyticsClient>(AnalyticsConfig{"", std::nullopt, false}));
    LiveSession s;
    const std::string logged = record_and_stop(s);
    EXPECT_EQ(logged.find("Failed to track analytics"), std::string::npos) << logged;
}

TEST_F(MeetingEndReport, TheRecordingsFiguresReachTheEventClient) {
    auto events = std::make_shared<FakeEventClient>();
    auto client = std::make_shared<AnalyticsClient>(AnalyticsConfig{}, events);
    // Without a stored user the client would drop the report. This call also accounts for the
    // first of the two events counted below.
    client->identify("user-1");
    ANALYTICS_CLIENT.replace(client);
    LiveSession s;
    const std::string logged = record_and_stop(s);
    EXPECT_EQ(logged.find("Failed to track analytics"), std::string::npos) << logged;

    ASSERT_EQ(events->captured().size(), 2u);  // "$identify", then the report
    const auto e = events->captured()[1];
    EXPECT_EQ(e.name, "meeting_ended");
    EXPECT_EQ(e.distinct_id, "user-1");
    auto p = e.properties();
    EXPECT_EQ(p["transcription_provider"], "parakeet");
    EXPECT_EQ(p["transcription_model"], "tiny");
    EXPECT_EQ(p["summary_provider"], "unknown");  // no database in this program
    EXPECT_EQ(p["summary_model"], "unknown");
    EXPECT_EQ(p["microphone_device_type"], "Wired");
    EXPECT_EQ(p["system_audio_device_type"], "Unknown");
    EXPECT_EQ(p["had_fatal_error"], "false");
    EXPECT_EQ(p["pause_duration_seconds"], "0");
    EXPECT_EQ(p["transcript_segments_count"], std::to_string(s.engine->calls.load()));
    // Without this check the comparison above would also pass if nothing had been transcribed, as
    // "0" equal to "0".
    EXPECT_GT(s.engine->calls.load(), 0);
    EXPECT_NE(p["chunks_processed"], "0");
    // A missing key would be read as an empty text, on which std::stod throws, so the test stops
    // here first.
    ASSERT_TRUE(p.count("total_duration_seconds"));
    EXPECT_GT(std::stod(p["total_duration_seconds"]), 0.0);
    // An exponent such as 1e-7 would parse as a number too, so the plain notation has to be
    // checked separately.
    EXPECT_EQ(p["total_duration_seconds"].find('e'), std::string::npos);
    EXPECT_EQ(p["app_version"], "2.0.0");
    EXPECT_TRUE(p["timestamp"].ends_with("+00:00"));
}

}  // namespace
