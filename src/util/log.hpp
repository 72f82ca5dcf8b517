#pragma once
// The process-wide logging facade. Every record has a level and a target (the module path of the
// code that logs, e.g. "app_lib::database::manager"). Lines read
//   [2026-12-15T10:00:00Z INFO  target] message
// with whole seconds on a terminal and milliseconds in file mode. Logging never fails the caller.
//
// Control characters never reach the log raw: in the values a message quotes (command arguments,
// names, paths, texts of peers) every one is written as an escape (\n, \r, \t, \0, else \u{1b}),
// so a value can neither start a line of its own nor drive a terminal; in the message as a whole
// the writer does the same for all but line feeds and tabs, the line feeds of a multi-line message
// giving lines indented by four blanks. `log::lines` quotes a value whose line feeds are meant.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// `text` with its control characters (U+0000-U+001F, U+007F, U+0080-U+009F) written as escapes;
// line feeds and tabs kept when `keep_line_feeds`.
std::string escape_controls(std::string_view text, bool keep_line_feeds);

// A value quoted with its line feeds, which become lines of a multi-line message; its other control
// characters are escaped all the same.
struct Lines {
    std::string_view text;
};
inline Lines lines(std::string_view text) { return Lines{text}; }

namespace detail {

// A value of a log message, formatted as its own type formats it, then escaped.
template <class T>
struct Quoted {
    const T& value;
};

template <class T>
decltype(auto) quoted(const T& value) {
    using Char = std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>;
    constexpr bool text_pointer = std::is_pointer_v<std::decay_t<T>> && std::is_same_v<Char, char>;
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_null_pointer_v<T> ||
                  std::is_same_v<T, Lines> || (std::is_pointer_v<T> && !text_pointer))
        return (value);  // nothing to escape, or escaped by its own formatter
    else
        return Quoted<T>{value};
}

template <class... Quoted>
std::string format_quoted(fmt::string_view f, const Quoted&... values) {
    return fmt::vformat(f, fmt::make_format_args(values...));
}

}  // namespace detail

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    try {
        write(level, target, detail::format_quoted(fmt::string_view(f), detail::quoted(args)...));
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

template <class T>
struct fmt::formatter<qv::log::detail::Quoted<T>> : fmt::formatter<T> {
    auto format(const qv::log::detail::Quoted<T>& quoted, fmt::format_context& ctx) {
        fmt::memory_buffer buffer;
        fmt::format_context inner(fmt::appender(buffer), ctx.args(), ctx.locale());
        fmt::formatter<T>::format(quoted.value, inner);
        const std::string escaped = qv::log::escape_controls({buffer.data(), buffer.size()}, false);
        return std::copy(escaped.begin(), escaped.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<qv::log::Lines> : fmt::formatter<std::string_view> {
    auto format(const qv::log::Lines& lines, fmt::format_context& ctx) const {
        const std::string escaped = qv::log::escape_controls(lines.text, true);
        return std::copy(escaped.begin(), escaped.end(), ctx.out());
    }
};
