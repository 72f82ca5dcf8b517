#pragma once
// The live log console: a terminal window that follows the program's log file.
//
// - show_console starts `x-terminal-emulator -e tail -F <log file>` and does not wait for it: the
//   terminal is the user's and outlives neither a call nor the program's exit by our doing.
// - The consoles are found as the processes of this user whose argument vector is exactly
//   `tail -F <log file>`; hide_console ends every one of them (SIGTERM), not only the newest.
// - toggle_console hides when at least one is found, else shows; a check that cannot read the
//   process list counts as none found.
// The three are synchronous commands (they run on the UI thread) and hold no state between calls.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/commands.hpp"
#include "util/expected.hpp"

namespace app_lib::console_utils {

inline constexpr const char* OPENED = "Console opened in Terminal";
inline constexpr const char* CLOSED = "Console closed";

// The file the log is written to: the installed file mode's file, else <log folder>/quorvantelix.log.
std::filesystem::path log_file();

// The argument vector of a console's follower.
std::vector<std::string> follower_argv(const std::filesystem::path& log_file);

// The process ids of this user's followers of `log_file`; an error when /proc cannot be read.
qv::expected<std::vector<int>, std::string> find_consoles(const std::filesystem::path& log_file);

qv::expected<std::string, std::string> show_console();
qv::expected<std::string, std::string> hide_console();
qv::expected<std::string, std::string> toggle_console();

// Registers show_console, hide_console and toggle_console, each run on the UI thread.
void register_commands(qv::shell::CommandTable& table);

}  // namespace app_lib::console_utils
