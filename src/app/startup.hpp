#pragma once
#include "shell/app.hpp"

namespace app_lib {

// The setup hook: the program's start-up sequence, run once on the UI thread when the event loop
// is ready. Its steps run in this order; a subsystem's issue fills in its own step.
qv::expected<void, std::string> setup_hook(qv::shell::App& app);

// Registers the process-wide shared state objects in their fixed order.
void register_state(qv::shell::Builder& builder);

}  // namespace app_lib
