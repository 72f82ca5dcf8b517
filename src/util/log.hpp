#pragma once
// The process-wide logging facade. Every record has a level and a target (the module path of the
// code that logs, e.g. "app_lib::database::manager"). Lines read
//   [2026-12-15T10:00:00Z INFO  target] message
// with whole seconds on a terminal and milliseconds in file mode. Logging never fails the caller.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class Mode { Terminal, File };

// What install() decided; exposed for tests and diagnostics.
struct Setup {
    Mode mode = Mode::Terminal;
    std::optional<std::filesystem::path> file;  // the open log file, if any
};

// Installs the logger once per process: terminal mode when standard error is a terminal, file mode
// otherwise (log folder from XDG_STATE_HOME, else HOME/.local/state). Later calls return the first setup.
const Setup& install();

// The log folder file mode uses, if the environment names one.
std::optional<std::filesystem::path> log_folder();

inline constexpr std::uintmax_t ROLLOVER_BYTES = 10'485'760;

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    try {
        write(level, target, fmt::format(f, std::forward<Args>(args)...));
    } catch (...) {
        // A formatting failure never reaches the code that logs.
    }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Formats one record the way the logger writes it (no trailing line feed handling by callers).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_millis, bool millis);

}  // namespace qv::log
