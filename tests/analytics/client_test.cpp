// The usage-analytics client over a fake event client: identification, withheld keys, the
// properties every event carries, sessions, and failures that stay warnings.
#include "analytics/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "fakes/analytics_event_client.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace {

using namespace qv::analytics;
using qv::test::CapturedEvent;
using qv::test::FakeEventClient;
using namespace std::chrono;

// The log file (warnings and errors; tests run in file mode).
std::string log_text() {
    // The setup names the log file through an optional. Without one the text is empty, so a
    // missing warning shows up as a failed search instead of a dereference of an empty optional.
    const auto& setup = qv::log::install();
    return setup.file ? qv::test::read_file(*setup.file) : std::string();
}

// What the log gained while `work` ran.
template <class F>
std::string logged_during(F&& work) {
    // The size before the work is used as an offset into the text read afterwards: 200 bytes
    // before and 260 after give the last 60. This relies on the log only growing, because substr
    // throws when the offset lies past the end.
    const std::size_t before = log_text().size();
    work();
    return log_text().substr(before);
}

// Sorted names let a test compare the full set of properties regardless of the order they were
// added in. A key added twice shows up once here.
std::set<std::string> keys(const CapturedEvent& e) {
    std::set<std::string> out;
    for (const auto& [k, v] : e.added) out.insert(k);
    return out;
}

// 2025-03-07T14:05:09.123456Z, moved by the test.
struct TestClock {
    // The time sits behind a shared pointer so that a clock already handed to a client still sees
    // later calls of advance().
    std::shared_ptr<std::atomic<qv::timefmt::TimePoint>> now =
        std::make_shared<std::atomic<qv::timefmt::TimePoint>>(qv::timefmt::TimePoint(
            sys_days(year(2025) / 3 / 7) + hours(14) + minutes(5) + seconds(9) + microseconds(123456)));
    AnalyticsClient::Clock clock() const {
        // The lambda holds its own copy of the pointer, so it stays usable after the TestClock is
        // gone, and it reads the time at each call rather than when it is made.
        return [n = now] { return n->load(); };
    }
    // Load and store are two steps, so only one thread may move the clock at a time. A negative
    // duration moves it back.
    void advance(microseconds d) { now->store(now->load() + d); }
};

struct WithEventClient : ::testing::Test {
    void SetUp() override { qv::log::install(); }
    std::shared_ptr<FakeEventClient> events = std::make_shared<FakeEventClient>();
    TestClock time;
    // Members are built in the order they are declared, so events and time must stay above the
    // client that takes them. The default configuration together with an event client is enough
    // for events to be sent.
    AnalyticsClient client{AnalyticsConfig{}, events, time.clock()};
};

TEST(WithoutEventClient, SendsNothingIdentifiesNobodyAndStillKeepsSessions) {
    AnalyticsClient client(AnalyticsConfig{"", std::nullopt, false});
    EXPECT_FALSE(client.is_enabled());
    // The outer check demands that the log gained nothing and the inner one that the call reported
    // success, so a dropped event is invisible to the caller here.
    EXPECT_EQ(logged_during([&] { EXPECT_TRUE(client.track_event("x", Properties{{"a", "b"}})); }), "");

    // Without an event client identify stores nobody, which the warning of the next call proves:
    // it still finds no user.
    client.identify("user-1");
    const std::string warned = logged_during([&] { EXPECT_TRUE(client.track_daily_active_user()); });
    EXPECT_NE(warned.find("Attempted to track daily active user before user identification"),
              std::string::npos)
        << warned;

    auto id = client.start_session("user-1");
    ASSERT_TRUE(id);
    // The prefix "session_" takes 8 of the 44 characters, leaving 36 for the part that differs
    // between sessions.
    EXPECT_EQ(id->size(), 44u);
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(id->rfind("session_", 0), 0u);
    EXPECT_TRUE(client.is_session_active());
    EXPECT_TRUE(client.end_session());
    EXPECT_FALSE(client.is_session_active());
    // Ending when no session is current also succeeds, so callers need not ask first.
    EXPECT_TRUE(client.end_session());
}

// The third field of the configuration is the switch. It is tried on without an event client, off
// with one, and on with one; only the last combination counts as enabled.
TEST(EnabledCheck, NeedsBothTheSwitchAndAnEventClient) {
    auto events = std::make_shared<FakeEventClient>();
    EXPECT_FALSE(AnalyticsClient(AnalyticsConfig{"key", std::nullopt, true}).is_enabled());
    EXPECT_FALSE(AnalyticsClient(AnalyticsConfig{"key", std::nullopt, false}, events).is_enabled());
    EXPECT_TRUE(
        AnalyticsClient(AnalyticsConfig{"key", "https://capture.invalid", true}, events).is_enabled());
}

TEST_F(WithEventClient, AnEventBeforeIdentificationIsDroppedWithAWarning) {
    // The call returns true although the event is dropped, so the log line is the only sign of the
    // loss.
    const std::string warned = logged_during([&] { EXPECT_TRUE(client.track_event("x")); });
    EXPECT_NE(warned.find("Attempted to track event 'x' before user identification"), std::string::npos)
        << warned;
    EXPECT_TRUE(events->captured().empty());
    // A session started before identification sends nothing either.
    EXPECT_TRUE(client.start_session("u"));
    EXPECT_TRUE(events->captured().empty());
}

TEST_F(WithEventClient, WithheldKeysGoExactlyAndAppVersionIsAlwaysOurs) {
    client.identify("user-1");
    // identify sends an event of its own, which has to go before the count of one below can refer
    // to the tracked event alone.
    events->clear();
    Properties given;
    // Walking the client's own list means that a key added to it later is covered here without a
    // change to the test.
    for (auto key : WITHHELD_KEYS) given[std::string(key)] = "secret";
    // These near misses differ from withheld keys in case or by extra characters, or are simply
    // ordinary names. All must survive, since matching is on the whole key and is case-sensitive.
    for (const char* kept : {"Path", "FILENAME", "meeting_id", "screen", "path2", "user_agent_x"})
        given[kept] = "v";
    given["app_version"] = "9.9.9";
    ASSERT_TRUE(client.track_event("screen_viewed", given));

    ASSERT_EQ(events->captured().size(), 1u);
    const CapturedEvent e = events->captured()[0];
    EXPECT_EQ(e.name, "screen_viewed");
    EXPECT_EQ(e.distinct_id, "user-1");
    // Comparing the whole set catches both a withheld key that slips through and a permitted one
    // that gets lost.
    EXPECT_EQ(keys(e), (std::set<std::string>{"Path", "FILENAME", "meeting_id", "screen", "path2",
                                              "user_agent_x", "app_version"}));
    EXPECT_EQ(e.get("app_version"), "2.0.0");
}

TEST_F(WithEventClient, SessionPropertiesRideOnEveryEventWhileASessionIsCurrent) {
    client.identify("user-1");
    auto id = client.start_session("someone-else");
    ASSERT_TRUE(id);
    time.advance(milliseconds(5900));
    // The caller supplies both session keys itself; the client's own values must win, as the
    // checks on the third event show.
    ASSERT_TRUE(
        client.track_event("feature_used", Properties{{"session_id", "forged"}, {"session_duration", "x"}}));
    time.advance(milliseconds(1000));
    ASSERT_TRUE(client.end_session());
    ASSERT_TRUE(client.track_event("after"));
    EXPECT_TRUE(client.end_session());  // no session: nothing sent

    const auto sent = events->captured();
    // The five are the identification, the session start, feature_used, the session end and
    // "after". The second end_session adds none.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].name, "$identify");
    // The identification event gets no properties of its own accord, not even app_version.
    EXPECT_TRUE(sent[0].added.empty());

    EXPECT_EQ(sent[1].name, "session_started");
    EXPECT_EQ(sent[1].distinct_id, "user-1");  // the session's user id does not identify
    EXPECT_EQ(keys(sent[1]),
              (std::set<std::string>{"session_id", "timestamp", "app_version", "session_duration"}));
    EXPECT_EQ(sent[1].get("session_id"), *id);
    EXPECT_EQ(sent[1].get("session_duration"), "0");
    EXPECT_EQ(sent[1].get("timestamp"), "2025-03-07T14:05:09.123456+00:00");

    EXPECT_EQ(sent[2].get("session_id"), *id);
    EXPECT_EQ(sent[2].get("session_duration"), "5");  // truncated, not rounded

    EXPECT_EQ(sent[3].name, "session_ended");
    EXPECT_EQ(keys(sent[3]),
              (std::set<std::string>{"session_id", "session_duration", "timestamp", "app_version"}));
    EXPECT_EQ(sent[3].get("session_id"), *id);
    // The clock has moved 5.9 s and then 1.0 s, so 6.9 s have passed and the fraction is cut off.
    EXPECT_EQ(sent[3].get("session_duration"), "6");

    EXPECT_EQ(sent[4].name, "after");
    EXPECT_EQ(keys(sent[4]), std::set<std::string>{"app_version"});
}

TEST_F(WithEventClient, ASecondSessionReplacesTheFirstSilently) {
    client.identify("u");
    auto first = client.start_session("u");
    auto second = client.start_session("u");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(client.track_event("x"));
    const auto sent = events->captured();
    // One identification, two starts and "x" make four, so no session_ended was sent for the
    // session that was replaced.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].name, "session_started");
    EXPECT_EQ(sent[2].name, "session_started");
    EXPECT_EQ(sent[3].get("session_id"), *second);
}

TEST_F(WithEventClient, SessionDurationCountsBackwardsWhenTheClockDoes) {
    client.identify("u");
    ASSERT_TRUE(client.start_session("u"));
    time.advance(-milliseconds(2500));
    ASSERT_TRUE(client.track_event("x"));
    // Minus 2.5 s becomes -2 because the cut goes towards zero; rounding down would give -3.
    EXPECT_EQ(events->captured().back().get("session_duration"), "-2");
}

TEST_F(WithEventClient, DailyActiveUserNamesTheUserAndTheUtcDate) {
    client.identify("user-7");
    ASSERT_TRUE(client.track_daily_active_user());
    const CapturedEvent e = events->captured().back();
    EXPECT_EQ(e.name, "daily_active_user");
    EXPECT_EQ(e.properties(),
              (std::map<std::string, std::string>{{"user_id", "user-7"},
                                                  {"date", "2025-03-07"},
                                                  {"timestamp", "2025-03-07T14:05:09.123456+00:00"},
                                                  {"app_version", "2.0.0"}}));
}

TEST_F(WithEventClient, IdentifyCarriesOnlyTheGivenPropertiesAndWarnsOnStandardErrorOnly) {
    // With nobody identified yet this sends nothing, but it leaves a session current, so the exact
    // comparison below also proves that identify attaches no session properties.
    ASSERT_TRUE(client.start_session("u"));
    events->refuse_property("plan", "value too long");
    std::string log;
    // The capture of standard error encloses the log measurement, so one run shows which of the
    // two places each warning reached.
    testing::internal::CaptureStderr();
    log = logged_during([&] {
        // Each property meets a different fate: email_domain is sent, meetingTitle is left out,
        // and plan is refused by the fake.
        client.identify("user-1",
                        Properties{{"email_domain", "example.org"}, {"meetingTitle", "Q3"}, {"plan", "pro"}});
        events->fail_captures("capture service unreachable");
        client.identify("user-2");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to add property plan: value too long\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to identify user: capture service unreachable\n"), std::string::npos) << err;
    EXPECT_EQ(log.find("Failed to"), std::string::npos) << log;

    const auto sent = events->captured();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "$identify");
    EXPECT_EQ(sent[0].distinct_id, "user-1");
    EXPECT_EQ(sent[0].properties(), (std::map<std::string, std::string>{{"email_domain", "example.org"}}));

    // The second identify replaced the user even though its event was lost.
    events->fail_captures(std::nullopt);
    ASSERT_TRUE(client.track_event("x"));
    EXPECT_EQ(events->captured().back().distinct_id, "user-2");
}

TEST_F(WithEventClient, ARefusedPropertyIsLeftOutAndAFailedCaptureIsOnlyAWarning) {
    client.identify("u");
    events->refuse_property("screen", "bad value");
    std::string log = logged_during([&] {
        EXPECT_TRUE(client.track_event("viewed", Properties{{"screen", "home"}, {"tab", "1"}}));
    });
    EXPECT_NE(log.find("Failed to add property screen: bad value"), std::string::npos) << log;
    // The first event is the identification; the second was sent even though one of its properties
    // was refused.
    ASSERT_EQ(events->captured().size(), 2u);
    EXPECT_EQ(keys(events->captured()[1]), (std::set<std::string>{"tab", "app_version"}));

    events->fail_captures("503 from the capture service");
    log = logged_during([&] { EXPECT_TRUE(client.track_event("viewed")); });
    EXPECT_NE(log.find("Failed to track event viewed: 503 from the capture service"), std::string::npos)
        << log;
    // The count stays at two because the fake does not record a capture it fails, and the client's
    // caller still saw true.
    EXPECT_EQ(events->captured().size(), 2u);
}

// The table covers whole numbers losing their ".0", very small and very large values written out
// in plain digits, and 1.0 / 3 stopping at the 16 digits that are enough to read the same double
// back.
TEST(PropertyTexts, NumbersAreShortestRoundTripWithoutExponent) {
    const std::pair<double, const char*> doubles[] = {
        {125.5, "125.5"},
        {120.0, "120"},
        {5.5, "5.5"},
        {300.0, "300"},
        {0.1, "0.1"},
        {0.0, "0"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {1.0 / 3, "0.3333333333333333"},
        {-2.25, "-2.25"},
    };
    for (const auto& [value, text] : doubles) EXPECT_EQ(double_text(value), text) << value;
    EXPECT_EQ(unsigned_text(0), "0");
    // This is the largest 64-bit unsigned value. Going through a double would round it up to
    // 18446744073709551616, so the text must come from the integer itself.
    EXPECT_EQ(unsigned_text(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(bool_text(true), "true");
    EXPECT_EQ(bool_text(false), "false");
}

}  // namespace
