/*
 * Sends log messages to syslog, to an optional observer and, from warning upward, to a console
 * descriptor, and also supplies a host summary and number formatting. AppLogger::log serves the
 * three in that order and lets no exception out. The console descriptor and the observer are
 * shared by all loggers of the process, the first as an atomic and the second behind a mutex.
 */
#include "Shared/AppLogger.hpp"

#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

namespace mirelkast {

namespace {

std::atomic<int> CONSOLE_FD{STDERR_FILENO};
std::mutex OBSERVER_MUTEX;     // guards OBSERVER
AppLogger::Observer OBSERVER;  // guarded by OBSERVER_MUTEX

int syslogPriority(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug:
            return LOG_DEBUG;
        case AppLogger::Level::info:
            return LOG_INFO;
        case AppLogger::Level::notice:
            return LOG_NOTICE;
        case AppLogger::Level::warning:
            return LOG_ERR;
        case AppLogger::Level::error:
            return LOG_ERR;
        case AppLogger::Level::fault:
            return LOG_CRIT;
    }
    return LOG_INFO;
}

std::string clockText() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// Returns false with errno still set by the failed write, which log reads for its report. After a
// short write the loop goes on with the rest: 60 of 100 bytes written leaves 40 for the next call.
bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

const char* AppLogger::levelWord(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::notice:
            return "NOTICE";
        case Level::warning:
            return "WARN";
        case Level::error:
            return "ERROR";
        case Level::fault:
            return "FAULT";
    }
    return "INFO";
}

std::string& AppLogger::defaultSubsystem() {
    static std::string subsystem = "com.korrindelvasht";
    return subsystem;
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
    // Starts in the middle of a bracket because log puts "[" and the clock before it, giving
    // "[12:34:56.789] [WARN] [Brenovaxis.ModelRegistry] text".
    return std::string("] [") + levelWord(level) + "] [Brenovaxis." + category + "] " + message + "\n";
}

void AppLogger::setConsoleFd(int fd) { CONSOLE_FD.store(fd); }

void AppLogger::setObserver(Observer observer) {
    std::lock_guard lock(OBSERVER_MUTEX);
    OBSERVER = std::move(observer);
}

void AppLogger::log(Level level, const std::string& message) const {
    try {
        ::syslog(syslogPriority(level), "%s", message.c_str());
        Observer observer;
        {
            // The observer is copied under the lock and called outside it, so it may itself log or
            // call setObserver without deadlocking. A call already under way can still reach an
            // observer that has just been replaced.
            std::lock_guard lock(OBSERVER_MUTEX);
            observer = OBSERVER;
        }
        if (observer) observer(level, category_, message);
        // Relies on Level being ordered by severity. An observer that throws ends the call before
        // this point, so no console line is written then.
        if (level < Level::warning) return;
        std::string line = clockText();
        line.insert(line.begin(), '[');
        line += consoleLine(level, category_, message);
        if (!writeAll(CONSOLE_FD.load(), line)) {
            const std::string report =
                std::string("Failed to write to stderr: ") + std::strerror(errno) + "\n";
            writeAll(STDOUT_FILENO, report);
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

std::string SystemInfo::summary() {
    std::string os = "unknown";
    struct utsname u {};
    if (::uname(&u) == 0) os = u.release;

    std::string chip;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // /proc/cpuinfo repeats this entry for each processor, so the first is enough; where there
        // is none, chip stays empty and gets the fallback name.
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) chip = line.substr(colon + 1);
            while (!chip.empty() && chip.front() == ' ') chip.erase(chip.begin());
            break;
        }
    }
    if (chip.empty()) chip = "UnknownChip";

    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    // Multiplied as doubles so that a narrow long cannot overflow. 4194304 pages of 4096 bytes
    // come to 16.00 GB, counted in units of 2^30 bytes.
    const double bytes =
        static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    char mem[32];
    std::snprintf(mem, sizeof mem, "%.2f GB", bytes / (1024.0 * 1024.0 * 1024.0));

#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "arm64";
#else
    const char* arch = "unknown";
#endif
    return "Linux " + os + ", arch=" + arch + ", chip=" + chip + ", cores=" + std::to_string(online) + "/" +
           std::to_string(configured) + ", mem=" + mem + ", rosetta=false";
}

void SystemInfo::logOnce(const AppLogger& logger) {
    // The flag is shared by all callers, so the line goes out through whichever logger comes
    // first. If building the summary throws, the flag stays unset and a later call tries again.
    static std::once_flag once;
    std::call_once(once, [&] { logger.info("Host environment: " + summary()); });
}

std::string formatFloat(float value) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same float,
    // whatever the locale. It writes no terminator, hence the length taken from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// A whole number gets no decimal point: 16.0 becomes "16".
std::string formatDouble(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

}  // namespace mirelkast
