#pragma once
// The recording-started and recording-stopped notifications of the shell's recording commands.
// Their results are informational: callers log them and never fail a recording because of them.
#include <optional>
#include <string>

#include "notifications/manager.hpp"

namespace qv::notifications {

// Through the manager in the slot; with the slot empty a manager is created and stored; only when
// that fails is the notification posted straight through the plugin, gated by nothing but the
// stored show_recording_started.
expected<void, std::string> show_recording_started_notification(shell::App& app, NotificationManagerSlot& slot,
                                                                std::optional<std::string> meeting_name);

// "Recording has been stopped and saved" through the manager's gate; with the slot empty, no
// manager is created and "Recording has stopped" is posted straight through the plugin when the
// stored show_recording_stopped is on.
expected<void, std::string> show_recording_stopped_notification(shell::App& app, NotificationManagerSlot& slot);

}  // namespace qv::notifications
