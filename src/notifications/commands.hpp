#pragma once
// The UI's fourteen notification commands, over the managed slot ("managerState").
#include "shell/commands.hpp"

namespace qv::notifications {

void register_commands(shell::CommandTable& table);

}  // namespace qv::notifications
