#pragma once
// The usage-analytics client: remembers the identified user and the current usage session, adds
// the properties every event carries ("app_version", and "session_id" and "session_duration"
// while a session is current), withholds the keys of WITHHELD_KEYS and hands each event to its
// event client.
//
// A client without an event client (every client the program builds) sends nothing: tracking
// succeeds silently, no user is ever identified, yet sessions are still kept. No failure reaches
// the caller: an event without an identified user is dropped, a refused property is left out and
// a failed capture is lost, each only logged as a warning. Nothing is queued or retried.
//
// Operations run concurrently from several tasks. The user lock and the session lock are each
// held only to read or replace their value, never together and never while an event is captured.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/event_client.hpp"
#include "analytics/properties.hpp"
#include "util/expected.hpp"
#include "util/time.hpp"

namespace qv::analytics {

struct AnalyticsConfig {
    std::string api_key;              // the capture key an event client presents
    std::optional<std::string> host;  // the capture service's base address
    bool enabled = false;
};

struct UserSession {
    std::string session_id;  // "session_" and a version 4 UUID
    std::string user_id;
    qv::timefmt::TimePoint start_time;
};

class AnalyticsClient {
public:
    using Clock = std::function<qv::timefmt::TimePoint()>;

    // No user, no session. `event_client` may be null; `clock` gives the current UTC time.
    explicit AnalyticsClient(AnalyticsConfig config, std::shared_ptr<EventClient> event_client = nullptr,
                             Clock clock = qv::timefmt::now_utc);

    // True when the configuration is enabled and there is an event client.
    bool is_enabled() const;

    // Stores the user id and sends "$identify" with the given properties (withheld keys removed,
    // nothing added). Without an event client nothing is stored. Its warnings go to standard
    // error, not to the log.
    void identify(const std::string& user_id, std::optional<Properties> properties = std::nullopt);

    // Makes a new session current, replacing any without a "session_ended", and sends
    // "session_started". The session id, or the error of track_event.
    qv::expected<std::string, std::string> start_session(const std::string& user_id);

    // Takes the current session away and sends "session_ended"; nothing without a session.
    qv::expected<void, std::string> end_session();

    // Sends one event for the identified user; always succeeds.
    qv::expected<void, std::string> track_event(const std::string& event_name,
                                                std::optional<Properties> properties = std::nullopt);

    // Sends "daily_active_user" for the identified user; a warning without one.
    qv::expected<void, std::string> track_daily_active_user();

    bool is_session_active() const;

private:
    std::optional<std::string> user() const;

    const std::shared_ptr<EventClient> event_client_;
    const AnalyticsConfig config_;
    const Clock clock_;
    mutable std::mutex user_mu_;
    std::optional<std::string> user_id_;  // guarded by user_mu_
    mutable std::mutex session_mu_;
    std::optional<UserSession> session_;  // guarded by session_mu_
};

// {"meeting_id": the id, "timestamp": now}.
Properties meeting_started_properties(const std::string& meeting_id);

// The process-wide slot of the one client. Its lock is held only to copy the handle out, to
// replace it or to empty the slot; a handle copied out keeps its client alive after that.
class AnalyticsClientSlot {
public:
    std::shared_ptr<AnalyticsClient> get() const;
    void replace(std::shared_ptr<AnalyticsClient> client);
    void clear();

private:
    mutable std::mutex mu_;
    std::shared_ptr<AnalyticsClient> client_;  // guarded by mu_
};

// Empty at program start; filled by init_analytics, emptied by disable_analytics.
extern AnalyticsClientSlot ANALYTICS_CLIENT;

}  // namespace qv::analytics
