/*
 * Sends usage events for one identified user and keeps track of the current session. identify
 * stores the user id that later events are sent under; until then track_event logs a warning and
 * drops the event. The session and daily events are built here and go through track_event, which
 * adds the app version and session fields before capture. User and session each have their own
 * mutex, released before an event is captured. ANALYTICS_CLIENT holds the client handle, which can
 * be swapped while others use it.
 */
#include "analytics/client.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::analytics {
namespace {

constexpr const char* TARGET = "app_lib::analytics::analytics";

// The event with every property the event client accepts; `refused` reports the others.
template <class Refused>
std::unique_ptr<AnalyticsEvent> build_event(EventClient& events, const std::string& name,
                                            const std::string& distinct_id, const Properties& properties,
                                            Refused refused) {
    auto event = events.create_event(name, distinct_id);
    // A refused property is reported and left out; the event is still built with the rest.
    for (const auto& [key, value] : properties)
        if (auto added = event->insert_prop(key, value); !added) refused(key, added.error());
    return event;
}

}  // namespace

AnalyticsClientSlot ANALYTICS_CLIENT;

AnalyticsClient::AnalyticsClient(AnalyticsConfig config, std::shared_ptr<EventClient> event_client,
                                 Clock clock)
    : event_client_(std::move(event_client)), config_(std::move(config)), clock_(std::move(clock)) {}

bool AnalyticsClient::is_enabled() const { return config_.enabled && event_client_ != nullptr; }

std::optional<std::string> AnalyticsClient::user() const {
    std::lock_guard lock(user_mu_);
    return user_id_;
}

void AnalyticsClient::identify(const std::string& user_id, std::optional<Properties> properties) {
    if (!event_client_) return;
    {
        std::lock_guard lock(user_mu_);
        // Stored before sending, so later events carry this user even if capturing the identify
        // event fails.
        user_id_ = user_id;
    }
    Properties props = properties ? std::move(*properties) : Properties{};
    withhold(props);
    auto event = build_event(*event_client_, "$identify", user_id, props,
                             [](const std::string& key, const std::string& error) {
                                 fmt::print(stderr, "Failed to add property {}: {}\n", key, error);
                             });
    if (auto captured = event_client_->capture(std::move(event)); !captured)
        fmt::print(stderr, "Failed to identify user: {}\n", captured.error());
}

qv::expected<std::string, std::string> AnalyticsClient::start_session(const std::string& user_id) {
    const qv::timefmt::TimePoint now = clock_();
    std::string session_id = "session_" + qv::database::repositories::new_uuid_v4();
    {
        std::lock_guard lock(session_mu_);
        // The session is stored before the event is tracked, so session_started already carries
        // its session fields. The lock ends first because track_event takes session_mu_ itself. A
        // session still open is replaced without a session_ended event.
        session_ = UserSession{session_id, user_id, now};
    }
    Properties props{{"session_id", session_id}, {"timestamp", timestamp_text(now)}};
    if (auto tracked = track_event("session_started", std::move(props)); !tracked)
        return qv::unexpected(std::move(tracked).error());
    return session_id;
}

qv::expected<void, std::string> AnalyticsClient::end_session() {
    std::optional<UserSession> ended;
    {
        std::lock_guard lock(session_mu_);
        // Taking the session out and clearing it is one step under the lock, so of two calls at
        // once only one reports its end. The other finds nothing and returns success.
        ended = std::exchange(session_, std::nullopt);
    }
    if (!ended) return {};
    const qv::timefmt::TimePoint now = clock_();
    // The session is already cleared, so track_event cannot look up its id and duration; they are
    // passed along from the copy.
    return track_event("session_ended",
                       Properties{{"session_id", ended->session_id},
                                  {"session_duration", session_duration_text(ended->start_time, now)},
                                  {"timestamp", timestamp_text(now)}});
}

// Delivery is best effort: without a client, without a user or when capture fails, the result is
// still success, and the last two are only logged.
qv::expected<void, std::string> AnalyticsClient::track_event(const std::string& event_name,
                                                             std::optional<Properties> properties) {
    if (!event_client_) return {};
    const std::optional<std::string> distinct_id = user();
    if (!distinct_id) {
        qv::log::warn(TARGET, "Attempted to track event '{}' before user identification", event_name);
        return {};
    }
    Properties props = properties ? std::move(*properties) : Properties{};
    withhold(props);
    // Set after withhold and after the caller's values, so these fields replace a caller's entries
    // of the same name. Without a session, the caller's own session fields stay.
    props["app_version"] = APP_VERSION;
    {
        std::lock_guard lock(session_mu_);
        if (session_) {
            props["session_id"] = session_->session_id;
            props["session_duration"] = session_duration_text(session_->start_time, clock_());
        }
    }
    auto event = build_event(*event_client_, event_name, *distinct_id, props,
                             [](const std::string& key, const std::string& error) {
                                 qv::log::warn(TARGET, "Failed to add property {}: {}", key, error);
                             });
    if (auto captured = event_client_->capture(std::move(event)); !captured)
        qv::log::warn(TARGET, "Failed to track event {}: {}", event_name, captured.error());
    return {};
}

qv::expected<void, std::string> AnalyticsClient::track_daily_active_user() {
    const std::optional<std::string> user_id = user();
    if (!user_id) {
        qv::log::warn(TARGET, "Attempted to track daily active user before user identification");
        return {};
    }
    // Read once, so the date and the timestamp cannot fall on different sides of midnight.
    const qv::timefmt::TimePoint now = clock_();
    return track_event(
        "daily_active_user",
        Properties{{"user_id", *user_id}, {"date", date_text(now)}, {"timestamp", timestamp_text(now)}});
}

bool AnalyticsClient::is_session_active() const {
    std::lock_guard lock(session_mu_);
    return session_.has_value();
}

Properties meeting_started_properties(const std::string& meeting_id) {
    // A free function without a client's clock_, so it reads the UTC time directly; an injected
    // clock does not affect it.
    return {{"meeting_id", meeting_id}, {"timestamp", timestamp_text(qv::timefmt::now_utc())}};
}

// Returns a shared handle, so a caller can finish with its client even if replace or clear runs
// meanwhile. Null when the slot is empty.
std::shared_ptr<AnalyticsClient> AnalyticsClientSlot::get() const {
    std::lock_guard lock(mu_);
    return client_;
}

void AnalyticsClientSlot::replace(std::shared_ptr<AnalyticsClient> client) {
    {
        std::lock_guard lock(mu_);
        // After the swap the parameter holds the earlier client, which therefore lives until the
        // lock's block has ended.
        client_.swap(client);
    }
    // The earlier handle is dropped here, outside the lock.
}

void AnalyticsClientSlot::clear() { replace(nullptr); }

}  // namespace qv::analytics
