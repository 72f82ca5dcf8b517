/*
 * Turns the UI's analytics commands into calls on the one shared client. A tracking command builds
 * a property map, track_stamped adds the time, track and with_client fetch the client, and its
 * track_event does the rest. The recording stop comes in by the port object of meeting_analytics
 * and joins the command path at track_meeting_ended. The only shared state is the ANALYTICS_CLIENT
 * slot, which is read afresh on each call: init_analytics has to run before a command that needs a
 * client, and disable_analytics counts from the next call on.
 */
#include "analytics/commands.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "analytics/client.hpp"

namespace qv::analytics {
namespace {

using audio::recording_commands::MeetingEnded;
using Result = qv::expected<void, std::string>;

// The common frame: the handle copied out of the slot, or NOT_INITIALIZED.
template <class Op>
auto with_client(Op op) -> decltype(op(std::declval<AnalyticsClient&>())) {
    // The local handle keeps the client alive until `op` returns, even if disable_analytics or a
    // second init_analytics changes the slot meanwhile. The slot's lock is already free by then,
    // so a slow capture does not hold up other commands.
    const std::shared_ptr<AnalyticsClient> client = ANALYTICS_CLIENT.get();
    // The return type is that of `op`, so `op` must return a qv::expected whose error is a
    // std::string; otherwise this refusal does not convert.
    if (!client) return qv::unexpected(std::string(NOT_INITIALIZED));
    return op(*client);
}

// `properties` with "timestamp" = now.
Properties stamped(Properties properties) {
    // Assignment, not insertion: a "timestamp" already in the map is overwritten with the current
    // time.
    properties["timestamp"] = timestamp_text(qv::timefmt::now_utc());
    return properties;
}

// One event through the slot's client; `properties` builds its properties once the handle is out.
template <class Build>
Result track(const std::string& event_name, Build properties) {
    // `properties()` runs inside the closure, so with an empty slot nothing is built and no clock
    // is read. Capturing by reference is enough because with_client runs the closure before it
    // returns.
    return with_client([&](AnalyticsClient& c) { return c.track_event(event_name, properties()); });
}

// For events whose own properties lack a time; builders that set "timestamp" themselves go through
// track instead.
Result track_stamped(const std::string& event_name, Properties properties = {}) {
    // The move leaves `properties` empty, which is fine only because the builder is called at most
    // once per event.
    return track(event_name, [&] { return stamped(std::move(properties)); });
}

// Holds no client of its own. Each report looks in the slot, so an object made before
// init_analytics, or kept across a replacement, reports to whichever client is current at that
// moment.
class SlotMeetingAnalytics final : public audio::recording_commands::MeetingAnalytics {
public:
    Result track_meeting_ended(const MeetingEnded& meeting) override {
        // The qualification is needed: inside the class the bare name finds this member first, and
        // the call would recurse without end.
        return analytics::track_meeting_ended(meeting);
    }
};

}  // namespace

// Takes the time as a text argument and reads no clock, so the same input gives the same map.
Properties meeting_ended_properties(const MeetingEnded& m, const std::string& timestamp) {
    // Values are text throughout: 125.5 active seconds become "125.5" and a false flag becomes
    // "false". The two device type keys are sent, because withholding compares whole keys and only
    // "device_name" is listed.
    Properties p{
        {"transcription_provider", m.transcription_provider},
        {"transcription_model", m.transcription_model},
        {"summary_provider", m.summary_provider},
        {"summary_model", m.summary_model},
        {"active_duration_seconds", double_text(m.active_duration_seconds)},
        {"pause_duration_seconds", double_text(m.pause_duration_seconds)},
        {"microphone_device_type", m.microphone_device_type},
        {"system_audio_device_type", m.system_audio_device_type},
        {"chunks_processed", unsigned_text(m.chunks_processed)},
        {"transcript_segments_count", unsigned_text(m.transcript_segments_count)},
        {"had_fatal_error", bool_text(m.had_fatal_error)},
        {"timestamp", timestamp},
    };
    // An unknown total leaves the key out instead of sending "0", so it stays distinct from a
    // meeting of zero length.
    if (m.total_duration_seconds) p["total_duration_seconds"] = double_text(*m.total_duration_seconds);
    return p;
}

Result track_meeting_ended(const MeetingEnded& meeting) {
    // The timestamp is the moment of this report, taken once a client has been found, not a time
    // carried in `meeting`.
    return track("meeting_ended",
                 [&] { return meeting_ended_properties(meeting, timestamp_text(qv::timefmt::now_utc())); });
}

// Each call makes a new object; as it has no state, several can be in use side by side.
std::shared_ptr<audio::recording_commands::MeetingAnalytics> meeting_analytics() {
    return std::make_shared<SlotMeetingAnalytics>();
}

// Each `arg` entry feeds the closure parameter at the same position. Neighbours of one type, such
// as the old and new provider texts, can be swapped without a compile error, so change the closure
// and its list together. The quoted names are what the UI sends.
void register_commands(shell::CommandTable& t) {
    using namespace qv::shell;
    using std::optional;
    using std::string;
    using std::uint64_t;

    // Managing the client.
    t.add("init_analytics", Exec::Task, []() -> Result {
        // The client is built disabled and without an event client, so is_enabled is false and
        // tracking succeeds without sending. Running the command again puts a fresh client in the
        // slot; the session of the former one is not carried over.
        ANALYTICS_CLIENT.replace(std::make_shared<AnalyticsClient>(AnalyticsConfig{"", std::nullopt, false}));
        return {};
    });
    t.add("disable_analytics", Exec::Task, []() -> Result {
        // Only the slot's own handle is dropped; a command already running finishes on its copy.
        ANALYTICS_CLIENT.clear();
        return {};
    });
    t.add("is_analytics_enabled", Exec::Task, []() -> qv::expected<bool, string> {
        auto client = ANALYTICS_CLIENT.get();
        // The null test comes first, so an empty slot answers false and not an error.
        return client && client->is_enabled();
    });
    t.add("is_analytics_session_active", Exec::Task, []() -> qv::expected<bool, string> {
        auto client = ANALYTICS_CLIENT.get();
        // Can be true while is_analytics_enabled is false, since sessions are kept without an
        // event client too.
        return client && client->is_session_active();
    });
    t.add(
        "start_analytics_session", Exec::Task,
        [](string user_id) {
            // The success value here is the session id; with_client takes its type from the
            // closure, so the refusal fits it as well.
            return with_client([&](AnalyticsClient& c) { return c.start_session(user_id); });
        },
        arg<string>("userId"));
    t.add("end_analytics_session", Exec::Task,
          [] { return with_client([](AnalyticsClient& c) { return c.end_session(); }); });
    t.add(
        "identify_user", Exec::Task,
        [](string user_id, optional<Properties> properties) {
            // identify returns nothing, so the closure supplies the success itself. The written
            // return type is required, as `return {}` gives the compiler nothing to deduce from.
            return with_client([&](AnalyticsClient& c) -> Result {
                c.identify(user_id, std::move(properties));
                return {};
            });
        },
        arg<string>("userId"), arg<optional<Properties>>("properties"));
    t.add("track_daily_active_user", Exec::Task,
          [] { return with_client([](AnalyticsClient& c) { return c.track_daily_active_user(); }); });

    // One event each.
    t.add(
        "track_event", Exec::Task,
        [](string event_name, optional<Properties> properties) {
            // Hands the UI's properties on as they came; unlike the fixed events below, no
            // "timestamp" is added here.
            return with_client(
                [&](AnalyticsClient& c) { return c.track_event(event_name, std::move(properties)); });
        },
        arg<string>("eventName"), arg<optional<Properties>>("properties"));
    t.add("track_user_first_launch", Exec::Task, [] {
        return track_stamped("user_first_launch", {{"app_version", APP_VERSION}});
    });
    t.add(
        "track_meeting_started", Exec::Task,
        [](string meeting_id) {
            // meeting_started_properties sets "timestamp" itself, hence track and not
            // track_stamped.
            return track("meeting_started", [&] { return meeting_started_properties(meeting_id); });
        },
        arg<string>("meetingId"));
    t.add(
        "track_recording_started", Exec::Task,
        [](string meeting_id) {
            return track_stamped("recording_started", {{"meeting_id", meeting_id}});
        },
        arg<string>("meetingId"));
    t.add(
        "track_recording_stopped", Exec::Task,
        [](string meeting_id, optional<uint64_t> duration_seconds) {
            Properties p{{"meeting_id", meeting_id}};
            // The test is for presence, not for a non-zero value: a duration of 0 is sent as "0",
            // an absent one leaves the key out.
            if (duration_seconds) p["duration_seconds"] = unsigned_text(*duration_seconds);
            return track_stamped("recording_stopped", std::move(p));
        },
        arg<string>("meetingId"), arg<optional<uint64_t>>("durationSeconds"));
    t.add(
        "track_meeting_ended", Exec::Task,
        [](string transcription_provider, string transcription_model, string summary_provider,
           string summary_model, optional<double> total, double active, double pause, string microphone,
           string system_audio, uint64_t chunks, uint64_t segments, bool fatal) {
            // The struct is filled by position, so this list must follow the member order of
            // MeetingEnded. `active` and `pause` are both doubles and would swap silently.
            return track_meeting_ended(
                MeetingEnded{std::move(transcription_provider), std::move(transcription_model),
                             std::move(summary_provider), std::move(summary_model), total, active, pause,
                             std::move(microphone), std::move(system_audio), chunks, segments, fatal});
        },
        arg<string>("transcriptionProvider"), arg<string>("transcriptionModel"),
        arg<string>("summaryProvider"), arg<string>("summaryModel"),
        arg<optional<double>>("totalDurationSeconds"), arg<double>("activeDurationSeconds"),
        arg<double>("pauseDurationSeconds"), arg<string>("microphoneDeviceType"),
        arg<string>("systemAudioDeviceType"), arg<uint64_t>("chunksProcessed"),
        arg<uint64_t>("transcriptSegmentsCount"), arg<bool>("hadFatalError"));
    t.add(
        "track_meeting_deleted", Exec::Task,
        [](string meeting_id) {
            return track_stamped("meeting_deleted", {{"meeting_id", meeting_id}});
        },
        arg<string>("meetingId"));
    t.add(
        "track_model_changed", Exec::Task,
        [](string old_provider, string old_model, string new_provider, string new_model) {
            return track_stamped("model_changed", {{"old_provider", old_provider},
                                                   {"old_model", old_model},
                                                   {"new_provider", new_provider},
                                                   {"new_model", new_model}});
        },
        arg<string>("oldProvider"), arg<string>("oldModel"), arg<string>("newProvider"),
        arg<string>("newModel"));
    t.add(
        "track_settings_changed", Exec::Task,
        [](string setting_type, string new_value) {
            return track_stamped("settings_changed",
                                 {{"setting_type", setting_type}, {"new_value", new_value}});
        },
        arg<string>("settingType"), arg<string>("newValue"));
    t.add(
        "track_feature_used", Exec::Task,
        [](string feature_name) {
            return track_stamped("feature_used", {{"feature_name", feature_name}});
        },
        arg<string>("featureName"));
    t.add(
        "track_custom_prompt_used", Exec::Task,
        [](uint64_t prompt_length) {
            // Only the length goes out; the prompt's text is not even an argument of this command.
            return track_stamped("custom_prompt_used", {{"prompt_length", unsigned_text(prompt_length)}});
        },
        arg<uint64_t>("promptLength"));
    t.add(
        "track_summary_generation_started", Exec::Task,
        [](string model_provider, string model_name, uint64_t transcript_length) {
            return track_stamped("summary_generation_started",
                                 {{"model_provider", model_provider},
                                  {"model_name", model_name},
                                  {"transcript_length", unsigned_text(transcript_length)}});
        },
        arg<string>("modelProvider"), arg<string>("modelName"), arg<uint64_t>("transcriptLength"));
    t.add(
        "track_summary_generation_completed", Exec::Task,
        [](string model_provider, string model_name, bool success, optional<uint64_t> duration_seconds,
           optional<string> error_message) {
            Properties p{{"model_provider", model_provider},
                         {"model_name", model_name},
                         {"success", bool_text(success)}};
            if (duration_seconds) p["duration_seconds"] = unsigned_text(*duration_seconds);
            // An empty message that is present is still sent, as an empty value; only an absent
            // one leaves the key out.
            if (error_message) p["error_message"] = *error_message;
            return track_stamped("summary_generation_completed", std::move(p));
        },
        arg<string>("modelProvider"), arg<string>("modelName"), arg<bool>("success"),
        arg<optional<uint64_t>>("durationSeconds"), arg<optional<string>>("errorMessage"));
    t.add(
        "track_summary_regenerated", Exec::Task,
        [](string model_provider, string model_name) {
            return track_stamped("summary_regenerated",
                                 {{"model_provider", model_provider}, {"model_name", model_name}});
        },
        arg<string>("modelProvider"), arg<string>("modelName"));
    t.add("track_analytics_enabled", Exec::Task, [] { return track_stamped("analytics_enabled"); });
    // Must be called before disable_analytics: once the slot is empty, this event is refused with
    // NOT_INITIALIZED.
    t.add("track_analytics_disabled", Exec::Task, [] { return track_stamped("analytics_disabled"); });
    t.add("track_analytics_transparency_viewed", Exec::Task,
          [] { return track_stamped("analytics_transparency_viewed"); });
}

}  // namespace qv::analytics
