#pragma once
// The UI's twenty-five analytics commands over ANALYTICS_CLIENT, and the meeting-end report that
// the recording stop sends through the same slot.
//
// Every command but init_analytics, disable_analytics and the two questions copies the handle out
// of the slot and rejects with NOT_INITIALIZED while it is empty; the dispatcher has already
// refused malformed arguments by then, whatever the slot holds.
#include <memory>
#include <string>

#include "analytics/properties.hpp"
#include "audio/session/outcome.hpp"
#include "audio/session/stop.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"

namespace qv::analytics {

inline constexpr const char* NOT_INITIALIZED = "Analytics client not initialized";

void register_commands(shell::CommandTable& table);

// The twelve properties of "meeting_ended" ("total_duration_seconds" only with a total duration)
// and "timestamp".
Properties meeting_ended_properties(const audio::recording_commands::MeetingEnded& meeting,
                                    const std::string& timestamp);

// Sends "meeting_ended" through the slot's client: NOT_INITIALIZED while the slot is empty, else
// the client's track_event result.
qv::expected<void, std::string> track_meeting_ended(const audio::recording_commands::MeetingEnded& meeting);

// The recording stop's port to track_meeting_ended.
std::shared_ptr<audio::recording_commands::MeetingAnalytics> meeting_analytics();

}  // namespace qv::analytics
