#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/cut.hpp"
#include "util/fs.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace qv::log {
namespace {

constexpr std::size_t MESSAGE_BYTES = 4 * qv::text::QUOTED_VALUE_BYTES;

struct Logger {
    std::mutex lock;  // guards every write to fd, so lines never interleave
    int fd = 2;
    bool millis = false;
    Mode mode = Mode::Terminal;
    bool installed = false;
    Setup setup;
    std::uintmax_t file_bytes = 0;  // the size of the open log file, counted as lines are written
    std::optional<fs::path> previous;
};

Logger& logger() {
    static Logger l;
    return l;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

// The log holds meeting names and paths: only the user may read it (one written before included).
int open_log(const fs::path& file) { return fsx::open_private_file(file, O_WRONLY | O_APPEND); }

// Once the file has grown past the threshold, it becomes the previous log and a new one is begun
// (checked before each line, as at start: a file of exactly the threshold takes one more line).
// A failed rename or open keeps appending to the file there is. Called with the lock held.
void roll_over_if_full(Logger& l) {
    if (!l.setup.file || !l.previous || l.file_bytes <= ROLLOVER_BYTES) return;
    std::error_code ec;
    fs::rename(*l.setup.file, *l.previous, ec);
    if (ec) {
        l.file_bytes = 0;  // try again after another threshold's worth
        return;
    }
    int fd = open_log(*l.setup.file);
    if (fd < 0) return;
    ::close(l.fd);
    l.fd = fd;
    l.file_bytes = 0;
}

bool mkdirs(const fs::path& dir) { return fsx::make_private_folder(dir).has_value(); }

}  // namespace

std::optional<fs::path> log_folder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return fs::path(state) / "Quorvantelix v2";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".local" / "state" / "Quorvantelix v2";
    }
    return std::nullopt;
}

const Setup& install() {
    Logger& l = logger();
    std::lock_guard g(l.lock);
    if (l.installed) return l.setup;
    l.installed = true;
    if (::isatty(2)) {
        l.mode = Mode::Terminal;
        l.millis = false;
        l.setup = Setup{Mode::Terminal, std::nullopt};
        return l.setup;
    }
    l.mode = Mode::File;
    l.millis = true;
    l.setup.mode = Mode::File;
    if (auto folder = log_folder()) {
        fs::path file = *folder / "quorvantelix.log";
        fs::path previous = *folder / "quorvantelix.previous.log";
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (!ec && size > ROLLOVER_BYTES) {
            fs::rename(file, previous, ec);  // a failed rollover keeps appending to the old file
        }
        if (mkdirs(*folder)) {
            (void)fsx::make_private_file(previous);  // one kept from before logs were private
            int fd = open_log(file);
            if (fd >= 0) {
                l.fd = fd;
                l.setup.file = file;
                l.previous = previous;
                struct stat st {};
                l.file_bytes = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
            }
        }
    }
    return l.setup;
}

bool enabled(Level level, std::string_view target) {
    if (level > Level::Info) return false;  // the global maximum level is info
    Logger& l = logger();
    if (l.mode == Mode::Terminal) return true;
    if (level <= Level::Warn) return true;
    return target.starts_with("quorvantelix_latency");
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_millis, bool millis) {
    std::time_t secs = static_cast<std::time_t>(unix_millis / 1000);
    if (unix_millis < 0 && unix_millis % 1000 != 0) --secs;
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    std::string out;
    out.reserve(48 + target.size() + message.size());
    if (millis) {
        int ms = static_cast<int>(((unix_millis % 1000) + 1000) % 1000);
        fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}] ",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                       level_name(level), target);
    } else {
        fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {:<5} {}] ",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       level_name(level), target);
    }
    // Lines of a multi-line message after the first are indented by four blanks.
    size_t start = 0;
    while (true) {
        size_t nl = message.find('\n', start);
        out.append(message.substr(start, nl == std::string_view::npos ? nl : nl - start));
        out.push_back('\n');
        if (nl == std::string_view::npos || nl + 1 == message.size()) break;
        out.append("    ");
        start = nl + 1;
    }
    return out;
}

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080-U+009F, which some terminals take as the escape codes they stand for.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(text[i]);
            continue;
        }
        if (keep_line_feeds && (c == '\n' || c == '\t'))
            out.push_back(text[i]);
        else
            qv::text::append_escaped_control(out, c);
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    try {
        // A message that quotes a caller's value in full could be any size: the line keeps its
        // first MESSAGE_BYTES.
        std::string kept;
        if (message.size() > MESSAGE_BYTES) {
            kept = qv::text::cut(message, MESSAGE_BYTES);
            message = kept;
        }
        // The message's own line feeds and tabs stay; no other control character reaches the log.
        const std::string escaped = escape_controls(message, true);
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        Logger& l = logger();
        std::string line = format_line(level, target, escaped, now, l.millis);
        std::lock_guard g(l.lock);
        roll_over_if_full(l);
        (void)fsx::write_all(l.fd, line);  // dropped on failure: logging never raises an error
        l.file_bytes += line.size();
    } catch (...) {
    }
}

}  // namespace qv::log
