// The analytics commands through the program's command table, with the slot reset between cases;
// a fake event client stands in for the capture service where a case looks at what is sent.
#include "analytics/commands.hpp"

#include <gtest/gtest.h>

#include "analytics/client.hpp"
#include "app/commands.hpp"
#include "fakes/analytics_event_client.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace {

using namespace qv::analytics;
using qv::Json;
using qv::test::CallAnswer;
using qv::test::CapturedEvent;
using qv::test::FakeEventClient;

// The first half of an answer says whether the command succeeded and the second is its result as
// JSON text, so a command that returns no value answers "null".
const CallAnswer NULL_ANSWER{true, "null"};
// A rejection carries its text as a JSON string.
const CallAnswer NOT_INIT{false, Json(NOT_INITIALIZED).dump()};

// The whole file is read on each call, so a test notes the size first and searches only what
// follows that offset.
std::string log_text() {
    const auto& setup = qv::log::install();
    return setup.file ? qv::test::read_file(*setup.file) : std::string();
}

// A fresh object is returned each time, so a test can drop or null a field without affecting the
// others. The durations mix a fraction with a whole number (125.5 and 120) because both must be
// accepted.
Json meeting_ended_args() {
    return {{"transcriptionProvider", "parakeet"}, {"transcriptionModel", "tdt"},
            {"summaryProvider", "openai"},         {"summaryModel", "gpt-4o"},
            {"totalDurationSeconds", 125.5},       {"activeDurationSeconds", 120},
            {"pauseDurationSeconds", 5.5},         {"microphoneDeviceType", "Bluetooth"},
            {"systemAudioDeviceType", "Unknown"},  {"chunksProcessed", 1834},
            {"transcriptSegmentsCount", 0},        {"hadFatalError", false}};
}

// Every command that needs a client, with arguments it accepts.
const std::pair<const char*, Json> NEEDS_CLIENT[] = {
    {"start_analytics_session", {{"userId", "u"}}},
    {"end_analytics_session", Json::object()},
    {"identify_user", {{"userId", "u"}, {"properties", {{"plan", "pro"}}}}},
    {"track_daily_active_user", Json::object()},
    {"track_event", {{"eventName", "x"}}},
    {"track_user_first_launch", Json::object()},
    {"track_meeting_started", {{"meetingId", "m"}}},
    {"track_recording_started", {{"meetingId", "m"}}},
    {"track_recording_stopped", {{"meetingId", "m"}, {"durationSeconds", 3}}},
    {"track_meeting_ended", meeting_ended_args()},
    {"track_meeting_deleted", {{"meetingId", "m"}}},
    {"track_model_changed",
     {{"oldProvider", "a"}, {"oldModel", "b"}, {"newProvider", "c"}, {"newModel", "d"}}},
    {"track_settings_changed", {{"settingType", "language"}, {"newValue", "de"}}},
    {"track_feature_used", {{"featureName", "search"}}},
    {"track_custom_prompt_used", {{"promptLength", 42}}},
    {"track_summary_generation_started",
     {{"modelProvider", "ollama"}, {"modelName", "m"}, {"transcriptLength", 9}}},
    {"track_summary_generation_completed",
     {{"modelProvider", "ollama"}, {"modelName", "m"}, {"success", true}}},
    {"track_summary_regenerated", {{"modelProvider", "ollama"}, {"modelName", "m"}}},
    {"track_analytics_enabled", Json::object()},
    {"track_analytics_disabled", Json::object()},
    {"track_analytics_transparency_viewed", Json::object()},
};

// The cases share one piece of global state, the client slot, while the app, the command table and
// the fake belong to a single case. Calls go through the table, so argument checking, the slot
// lookup and the client are all exercised together.
struct AnalyticsCommands : ::testing::Test {
    void SetUp() override {
        qv::log::install();
        // The slot outlives a fixture, so a client left by another suite would otherwise answer
        // the first calls of this case.
        ANALYTICS_CLIENT.clear();
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        // A failed assertion here makes the framework skip the test body, so no case runs with a
        // null app.
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
    }
    // Emptying the slot afterwards drops its hold on the client and, through it, on the fake. This
    // runs even when the case has failed.
    void TearDown() override { ANALYTICS_CLIENT.clear(); }

    // Waiting for the answer makes calls through this helper run one after another. A case that
    // needs two calls to overlap has to use start_call directly.
    CallAnswer call(const std::string& name, Json payload = Json::object()) {
        return qv::test::start_call(*table, *app, name, std::move(payload)).get();
    }
    // A client with the fake event client in the slot, its user identified and the fake emptied.
    void install_fake() {
        // No clock is passed, so timestamps come from the client's default one; the cases
        // therefore check only their ending and never a fixed time.
        ANALYTICS_CLIENT.replace(std::make_shared<AnalyticsClient>(AnalyticsConfig{}, events));
        // Events sent before identification are dropped, so this must come first. The assertion is
        // fatal only to this helper: on failure it returns early and the calling test goes on.
        ASSERT_EQ(call("identify_user", {{"userId", "user-1"}}), NULL_ANSWER);
        events->clear();
    }
    // The one event a call sent.
    CapturedEvent sent_by(const std::string& name, Json payload) {
        // Earlier events are thrown away so that the count below belongs to this call alone.
        events->clear();
        EXPECT_EQ(call(name, std::move(payload)), NULL_ANSWER) << name;
        auto sent = events->captured();
        EXPECT_EQ(sent.size(), 1u) << name;
        // A fatal assertion cannot be used in a function that returns a value, so after a failed
        // count an empty event keeps the access to the first element within bounds.
        return sent.empty() ? CapturedEvent{} : sent[0];
    }

    std::shared_ptr<const qv::shell::CommandTable> table = app_lib::build_command_table();
    std::unique_ptr<qv::shell::App> app;
    std::shared_ptr<FakeEventClient> events = std::make_shared<FakeEventClient>();
};

TEST_F(AnalyticsCommands, BeforeInitEveryClientCommandRejectsAndTheQuestionsAnswerFalse) {
    EXPECT_EQ(call("is_analytics_enabled"), CallAnswer(true, "false"));
    EXPECT_EQ(call("is_analytics_session_active"), CallAnswer(true, "false"));
    // Disabling is accepted with the slot already empty, so it can be repeated without an error.
    EXPECT_EQ(call("disable_analytics"), NULL_ANSWER);
    // The arguments have to be well formed, because a malformed call is rejected with a different
    // text before the missing client is noticed.
    for (const auto& [name, payload] : NEEDS_CLIENT) EXPECT_EQ(call(name, payload), NOT_INIT) << name;
}

TEST_F(AnalyticsCommands, AfterInitEverythingSucceedsSilentlyAndSessionsAreKept) {
    ASSERT_EQ(call("init_analytics"), NULL_ANSWER);
    // init_analytics does fill the slot, but with a client that has no event client, so the
    // question still answers false while the commands below succeed.
    EXPECT_EQ(call("is_analytics_enabled"), CallAnswer(true, "false"));
    for (const auto& [name, payload] : NEEDS_CLIENT) {
        const CallAnswer answer = call(name, payload);
        EXPECT_TRUE(answer.first) << name << ": " << answer.second;
        // Starting a session answers its id, so it is the one command here whose result is not
        // null. The name is turned into a std::string to compare characters instead of pointers.
        if (std::string(name) != "start_analytics_session") {
            EXPECT_EQ(answer.second, "null") << name;
        }
    }

    // The table's first entry started a session and its second ended it, so none is current at
    // this point.
    const CallAnswer started = call("start_analytics_session", {{"userId", "user-1"}});
    ASSERT_TRUE(started.first);
    // The answer is JSON text with quotes around the id; measured without parsing it would be 46
    // characters long instead of 44.
    const Json id = Json::parse(started.second);
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(id.get<std::string>().size(), 44u);
    EXPECT_EQ(id.get<std::string>().rfind("session_", 0), 0u);
    EXPECT_EQ(call("is_analytics_session_active"), CallAnswer(true, "true"));
    EXPECT_EQ(call("end_analytics_session"), NULL_ANSWER);
    EXPECT_EQ(call("is_analytics_session_active"), CallAnswer(true, "false"));

    // identify_user stores nobody in a client without an event client.
    ASSERT_EQ(call("identify_user", {{"userId", "user-1"}}), NULL_ANSWER);
    // The loop above has already produced the same warning, so the search must start from the
    // log's present end.
    const std::size_t before = log_text().size();
    EXPECT_EQ(call("track_daily_active_user"), NULL_ANSWER);
    EXPECT_NE(
        log_text().substr(before).find("Attempted to track daily active user before user identification"),
        std::string::npos);

    // A new init forgets the session; disable empties the slot again.
    ASSERT_TRUE(call("start_analytics_session", {{"userId", "u"}}).first);
    ASSERT_EQ(call("init_analytics"), NULL_ANSWER);
    // The session lives in the client, not in the slot, so replacing the client is what ends it;
    // no end command was given.
    EXPECT_EQ(call("is_analytics_session_active"), CallAnswer(true, "false"));
    EXPECT_EQ(call("disable_analytics"), NULL_ANSWER);
    EXPECT_EQ(call("track_feature_used", {{"featureName", "x"}}), NOT_INIT);
}

TEST_F(AnalyticsCommands, MeetingEndedSendsItsTwelveFiguresAsTexts) {
    install_fake();
    CapturedEvent e = sent_by("track_meeting_ended", meeting_ended_args());
    EXPECT_EQ(e.name, "meeting_ended");
    EXPECT_EQ(e.distinct_id, "user-1");
    auto p = e.properties();
    // Presence is checked before indexing, because operator[] on a map would quietly insert an
    // empty text for a missing key.
    ASSERT_TRUE(p.count("timestamp"));
    EXPECT_TRUE(p["timestamp"].ends_with("+00:00")) << p["timestamp"];
    // The time of the call is not predictable, so it is removed and the rest can be compared
    // exactly.
    p.erase("timestamp");
    // The twelve arguments and app_version make thirteen entries, with the camelCase argument
    // names turned into snake_case. Zero and false are sent as texts like any other value, so a
    // count of 0 is not mistaken for a missing one.
    EXPECT_EQ(p, (std::map<std::string, std::string>{{"transcription_provider", "parakeet"},
                                                     {"transcription_model", "tdt"},
                                                     {"summary_provider", "openai"},
                                                     {"summary_model", "gpt-4o"},
                                                     {"total_duration_seconds", "125.5"},
                                                     {"active_duration_seconds", "120"},
                                                     {"pause_duration_seconds", "5.5"},
                                                     {"microphone_device_type", "Bluetooth"},
                                                     {"system_audio_device_type", "Unknown"},
                                                     {"chunks_processed", "1834"},
                                                     {"transcript_segments_count", "0"},
                                                     {"had_fatal_error", "false"},
                                                     {"app_version", "2.0.0"}}));

    // A duration that is absent and one that is null must be treated alike: its property is left
    // out, not sent as "0" or "null", and the other two durations are unaffected.
    for (bool as_null : {false, true}) {
        Json args = meeting_ended_args();
        if (as_null)
            args["totalDurationSeconds"] = nullptr;
        else
            args.erase("totalDurationSeconds");
        e = sent_by("track_meeting_ended", args);
        EXPECT_FALSE(e.get("total_duration_seconds")) << args.dump();
        EXPECT_EQ(e.get("active_duration_seconds"), "120");
        EXPECT_EQ(e.get("pause_duration_seconds"), "5.5");
    }
}

TEST_F(AnalyticsCommands, EachReportingCommandSendsItsEventWithItsProperties) {
    install_fake();
    // One row is one call and the event it must produce. Several rows may share a command to cover
    // its optional arguments.
    struct Case {
        const char* command;
        Json args;
        const char* event;
        std::map<std::string, std::string> properties;  // besides "timestamp" and "app_version"
    };
    // The rows fix the edge cases as well as the names. A lowercase "path" is withheld while
    // "Path" is sent; durationSeconds gives no property when absent or null but "0" when zero; the
    // largest 64-bit prompt length keeps all its digits; and error_message and duration_seconds
    // appear only when given.
    const Case cases[] = {
        {"track_event",
         {{"eventName", "screen_viewed"},
          {"properties", {{"path", "/x"}, {"Path", "/y"}, {"screen", "home"}}}},
         "screen_viewed",
         {{"Path", "/y"}, {"screen", "home"}}},
        {"track_user_first_launch", Json::object(), "user_first_launch", {}},
        {"track_meeting_started",
         {{"meetingId", "meeting-1"}},
         "meeting_started",
         {{"meeting_id", "meeting-1"}}},
        {"track_recording_started",
         {{"meetingId", "meeting-1"}},
         "recording_started",
         {{"meeting_id", "meeting-1"}}},
        {"track_recording_stopped", {{"meetingId", "m"}}, "recording_stopped", {{"meeting_id", "m"}}},
        {"track_recording_stopped",
         {{"meetingId", "m"}, {"durationSeconds", nullptr}},
         "recording_stopped",
         {{"meeting_id", "m"}}},
        {"track_recording_stopped",
         {{"meetingId", "m"}, {"durationSeconds", 0}},
         "recording_stopped",
         {{"meeting_id", "m"}, {"duration_seconds", "0"}}},
        {"track_meeting_deleted", {{"meetingId", "m"}}, "meeting_deleted", {{"meeting_id", "m"}}},
        {"track_model_changed",
         {{"oldProvider", "ollama"},
          {"oldModel", "llama3"},
          {"newProvider", "openai"},
          {"newModel", "gpt-4o"}},
         "model_changed",
         {{"old_provider", "ollama"},
          {"old_model", "llama3"},
          {"new_provider", "openai"},
          {"new_model", "gpt-4o"}}},
        {"track_settings_changed",
         {{"settingType", "language"}, {"newValue", "de"}},
         "settings_changed",
         {{"setting_type", "language"}, {"new_value", "de"}}},
        {"track_feature_used", {{"featureName", "search"}}, "feature_used", {{"feature_name", "search"}}},
        {"track_custom_prompt_used",
         {{"promptLength", 18446744073709551615ull}},
         "custom_prompt_used",
         {{"prompt_length", "18446744073709551615"}}},
        {"track_summary_generation_started",
         {{"modelProvider", "claude"}, {"modelName", "c"}, {"transcriptLength", 120}},
         "summary_generation_started",
         {{"model_provider", "claude"}, {"model_name", "c"}, {"transcript_length", "120"}}},
        {"track_summary_generation_completed",
         {{"modelProvider", "claude"},
          {"modelName", "c"},
          {"success", false},
          {"errorMessage", "rate limited"}},
         "summary_generation_completed",
         {{"model_provider", "claude"},
          {"model_name", "c"},
          {"success", "false"},
          {"error_message", "rate limited"}}},
        {"track_summary_generation_completed",
         {{"modelProvider", "claude"}, {"modelName", "c"}, {"success", true}, {"durationSeconds", 31}},
         "summary_generation_completed",
         {{"model_provider", "claude"},
          {"model_name", "c"},
          {"success", "true"},
          {"duration_seconds", "31"}}},
        {"track_summary_generation_completed",
         {{"modelProvider", "claude"}, {"modelName", "c"}, {"success", true}},
         "summary_generation_completed",
         {{"model_provider", "claude"}, {"model_name", "c"}, {"success", "true"}}},
        {"track_summary_regenerated",
         {{"modelProvider", "groq"}, {"modelName", "g"}},
         "summary_regenerated",
         {{"model_provider", "groq"}, {"model_name", "g"}}},
        {"track_analytics_enabled", Json::object(), "analytics_enabled", {}},
        {"track_analytics_disabled", Json::object(), "analytics_disabled", {}},
        {"track_analytics_transparency_viewed", Json::object(), "analytics_transparency_viewed", {}},
    };
    for (const Case& c : cases) {
        // Several rows use the same command, so the arguments are added to failure messages to
        // tell which one failed.
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const CapturedEvent e = sent_by(c.command, c.args);
        EXPECT_EQ(e.name, c.event);
        auto p = e.properties();
        // Indexing a missing key yields an empty text here, so an absent version fails the
        // comparison rather than crashing. The map is a copy that can be trimmed freely.
        EXPECT_EQ(p["app_version"], "2.0.0");
        p.erase("app_version");
        // track_event passes on the caller's properties without adding a timestamp, whereas the
        // other commands add one. Since it is not removed for track_event, an unexpected timestamp
        // would make the comparison below fail.
        if (std::string(c.command) != "track_event") {
            EXPECT_TRUE(p["timestamp"].ends_with("+00:00")) << p["timestamp"];
            p.erase("timestamp");
        }
        EXPECT_EQ(p, c.properties);
    }
}

TEST_F(AnalyticsCommands, TheDispatcherRejectsMalformedArgumentsWhateverTheSlotHolds) {
    // Lengths and durations must be whole, non-negative numbers, so -1, 2.5 and "5" are all
    // refused. Properties must be an object whose values are texts, which rules out a number, a
    // null and an array. The rest leave out a required argument or give an id of the wrong type.
    const std::pair<const char*, Json> cases[] = {
        {"track_custom_prompt_used", {{"promptLength", -1}}},
        {"track_custom_prompt_used", {{"promptLength", 2.5}}},
        {"track_custom_prompt_used", {{"promptLength", "5"}}},
        {"track_custom_prompt_used", Json::object()},
        {"track_event", {{"eventName", "x"}, {"properties", {{"screen", 1}}}}},
        {"track_event", {{"eventName", "x"}, {"properties", Json::array({"screen"})}}},
        {"identify_user", {{"userId", "u"}, {"properties", {{"plan", nullptr}}}}},
        {"track_recording_stopped", {{"meetingId", "m"}, {"durationSeconds", -3}}},
        {"track_meeting_ended",
         [] {
             // The lambda is called on the spot because removing a field takes a statement, which
             // the list of cases cannot hold by itself.
             Json a = meeting_ended_args();
             a.erase("hadFatalError");
             return a;
         }()},
        {"start_analytics_session", {{"userId", 7}}},
    };
    // The empty slot has to be tried first, since install_fake fills it for the remainder of the
    // case.
    for (bool with_client : {false, true}) {
        if (with_client) install_fake();
        for (const auto& [name, payload] : cases) {
            const CallAnswer answer = call(name, payload);
            EXPECT_FALSE(answer.first) << name << " " << payload.dump();
            // Even with no client the text speaks of the arguments and not of initialization, so
            // arguments are checked before the command looks at the slot.
            EXPECT_NE(answer.second.find("invalid args"), std::string::npos) << answer.second;
        }
    }
    // install_fake removed its own identification event, so an empty list means that no malformed
    // call got as far as the fake.
    EXPECT_TRUE(events->captured().empty());
}

TEST_F(AnalyticsCommands, FailuresInsideTheClientNeverReachTheCommand) {
    // The slot is filled directly because install_fake would identify a user, and the first half
    // of this case needs nobody identified.
    ANALYTICS_CLIENT.replace(std::make_shared<AnalyticsClient>(AnalyticsConfig{}, events));
    std::size_t before = log_text().size();
    EXPECT_EQ(call("track_event", {{"eventName", "x"}}), NULL_ANSWER);
    EXPECT_NE(log_text().substr(before).find("Attempted to track event 'x' before user identification"),
              std::string::npos);
    EXPECT_TRUE(events->captured().empty());

    ASSERT_EQ(call("identify_user", {{"userId", "u"}}), NULL_ANSWER);
    // Captures begin to fail only now, after the user is stored, so the next warning comes from
    // sending the event and not from a missing identification.
    events->fail_captures("connection reset");
    // The offset is taken again so that the second search sees only what the next command logs.
    before = log_text().size();
    EXPECT_EQ(call("track_feature_used", {{"featureName", "export"}}), NULL_ANSWER);
    EXPECT_NE(log_text().substr(before).find("Failed to track event feature_used: connection reset"),
              std::string::npos);
}

// A command that copied the client before disable_analytics finishes with that client.
TEST_F(AnalyticsCommands, ACallInFlightFinishesWithTheClientItCopied) {
    install_fake();
    // From here a capture blocks inside the fake until release(), which keeps the command running
    // for as long as the test needs.
    events->hold();
    auto in_flight = qv::test::start_call(*table, *app, "track_feature_used", {{"featureName", "export"}});
    // Once a capture is being held, the command must already have its client. Without this wait,
    // disable_analytics could empty the slot first and the command would be rejected as not
    // initialized.
    ASSERT_TRUE(events->wait_for_held_capture());
    // Disabling returns while the other command is still blocked, so it does not wait for calls in
    // progress. The command's own shared pointer keeps its client alive after the slot lets go.
    EXPECT_EQ(call("disable_analytics"), NULL_ANSWER);
    EXPECT_EQ(call("is_analytics_enabled"), CallAnswer(true, "false"));
    // The release has to come before get(), which would otherwise wait for a command that cannot
    // finish.
    events->release();
    EXPECT_EQ(in_flight.get(), NULL_ANSWER);
    ASSERT_EQ(events->captured().size(), 1u);
    EXPECT_EQ(events->captured()[0].name, "feature_used");
}

}  // namespace
