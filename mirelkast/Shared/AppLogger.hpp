#pragma once
// Logging of the helper program. Every message goes to the system log (syslog); warnings and worse
// are also written as one line to standard error:
//   [HH:MM:SS.mmm] [WARN] [Brenovaxis.<category>] <message>
// Standard output is reserved for protocol lines. Logging never throws.
#include <functional>
#include <optional>
#include <string>

namespace mirelkast {

class AppLogger {
public:
    enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // None for a raw value outside 0...5.
    static std::optional<Level> levelFromRaw(int raw);
    static const char* levelWord(Level level);

    // Process-wide default subsystem for loggers made from a category alone.
    static std::string& defaultSubsystem();

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(const std::string& message) const { log(Level::debug, message); }
    void info(const std::string& message) const { log(Level::info, message); }
    void notice(const std::string& message) const { log(Level::notice, message); }
    void warning(const std::string& message) const { log(Level::warning, message); }
    void error(const std::string& message) const { log(Level::error, message); }
    void fault(const std::string& message) const { log(Level::fault, message); }

    void log(Level level, const std::string& message) const;

    // The standard-error line for a message, without the clock read (tests compare the shape).
    static std::string consoleLine(Level level, const std::string& category, const std::string& message);

    // Where console lines go; standard error unless a test points it elsewhere.
    static void setConsoleFd(int fd);

    // Also hands every message, whatever its level, to `observer` (tests); an empty one removes it.
    using Observer = std::function<void(Level, const std::string& category, const std::string& message)>;
    static void setObserver(Observer observer);

private:
    std::string subsystem_;
    std::string category_;
};

// A one-line summary of the host machine.
struct SystemInfo {
    static std::string summary();
    // Logs "Host environment: <summary>" at info level, once per process.
    static void logOnce(const AppLogger& logger);
};

// Shortest text that reads back as the same 32-bit float ("inf" for infinity).
std::string formatFloat(float value);
// Shortest text that reads back as the same 64-bit float.
std::string formatDouble(double value);

}  // namespace mirelkast
