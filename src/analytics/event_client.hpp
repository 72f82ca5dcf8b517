#pragma once
// The usage-analytics event client: what delivers an event to a capture service. The analytics
// client relies on these three operations and nothing else (no answer data, no retries, no
// batching of its own). The program builds no event client, so no usage event leaves it; tests
// hand one to AnalyticsClient's constructor.
#include <memory>
#include <string>

#include "util/expected.hpp"

namespace qv::analytics {

// One event being built: a name, a distinct id and text properties.
class AnalyticsEvent {
public:
    virtual ~AnalyticsEvent() = default;
    // Adds one property; the error text says why the event client refused it.
    virtual qv::expected<void, std::string> insert_prop(const std::string& key, const std::string& value) = 0;
};

class EventClient {
public:
    virtual ~EventClient() = default;
    // A new event named `event_name` for the user `distinct_id`.
    virtual std::unique_ptr<AnalyticsEvent> create_event(const std::string& event_name,
                                                         const std::string& distinct_id) = 0;
    // Delivers the event and waits for the outcome; the error text says why it was not delivered.
    // The event is one this client created.
    virtual qv::expected<void, std::string> capture(std::unique_ptr<AnalyticsEvent> event) = 0;
};

}  // namespace qv::analytics
