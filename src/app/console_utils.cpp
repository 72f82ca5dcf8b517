/*
 * Opens and closes terminal windows that follow the log without remembering which ones it started.
 * The follower's argument vector is the only link: showing launches a terminal with it, while
 * hiding and toggling search /proc for processes that carry it. Both sides must therefore build it
 * from the same function and the same log path; after a change of path, consoles opened earlier
 * are no longer found.
 */
#include "app/console_utils.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/log.hpp"
#include "util/proc.hpp"

namespace app_lib::console_utils {
namespace {

// The argument vector of a process: its NUL-separated cmdline (empty for a zombie or a kernel thread).
std::vector<std::string> argv_of(const std::string& proc_dir) {
    // Read to the end of the stream rather than by file size, since files under /proc report a
    // size of zero.
    std::ifstream in(proc_dir + "/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        // Covers a last argument without a closing NUL. Normally each has one:
        // "tail\0-F\0/a.log\0" is 15 bytes, the pieces start at 0, 5 and 8, and the next start,
        // 15, ends the loop without adding an empty entry.
        if (end == std::string::npos) end = raw.size();
        argv.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

}  // namespace

std::filesystem::path log_file() {
    if (const auto& file = qv::log::install().file) return *file;
    const auto folder = qv::log::log_folder();
    // Without a log folder the name is relative, so the follower resolves it against its own
    // working directory.
    return folder ? *folder / "quorvantelix.log" : std::filesystem::path("quorvantelix.log");
}

std::vector<std::string> follower_argv(const std::filesystem::path& log_file) {
    // Each element is one argument, so a path with spaces needs no quoting. With -F, tail follows
    // the name rather than the open file and keeps retrying, so it survives the log being
    // replaced.
    return {"tail", "-F", log_file.string()};
}

qv::expected<std::vector<int>, std::string> find_consoles(const std::filesystem::path& log_file) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return qv::unexpected(fmt::format("cannot read /proc: {}", std::strerror(errno)));
    const auto wanted = follower_argv(log_file);
    const uid_t me = ::getuid();
    std::vector<int> found;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // /proc also holds entries that are not processes. The whole name must be a number: "1234"
        // passes, while "self" stops the conversion at its first character and is skipped.
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const std::string proc_dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        // A process can end between the directory read and this call; the failed stat then just
        // skips it.
        if (::stat(proc_dir.c_str(), &st) != 0 || st.st_uid != me) continue;
        // The whole vector has to match, so the terminal itself, whose vector starts with its own
        // name, is not listed; the tail running inside it is.
        if (argv_of(proc_dir) == wanted) found.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
    return found;
}

qv::expected<std::string, std::string> show_console() {
    qv::proc::Options options;
    options.argv = {"x-terminal-emulator", "-e"};
    for (auto& a : follower_argv(log_file())) options.argv.push_back(std::move(a));
    options.stdout_mode = qv::proc::Stdio::null;
    options.stderr_mode = qv::proc::Stdio::null;
    options.parent_death_signal = 0;  // the terminal is the user's
    auto child = qv::proc::Child::start(options);
    if (!child) return qv::unexpected(fmt::format("Failed to open console: {}", child.error()));
    child->disown();  // the terminal is the user's: neither waited for nor ended by us
    return std::string(OPENED);
}

qv::expected<std::string, std::string> hide_console() {
    auto consoles = find_consoles(log_file());
    if (!consoles) return qv::unexpected(fmt::format("Failed to close console: {}", consoles.error()));
    // The result of kill is ignored: a follower that ended since the scan is already gone. With
    // none found the loop does nothing and the answer is still the closed text.
    for (int pid : *consoles) ::kill(pid, SIGTERM);
    return std::string(CLOSED);
}

qv::expected<std::string, std::string> toggle_console() {
    auto consoles = find_consoles(log_file());
    // This scan only decides the direction; hide_console scans again and acts on what it finds
    // then.
    if (consoles && !consoles->empty()) return hide_console();
    return show_console();
}

void register_commands(qv::shell::CommandTable& table) {
    using qv::shell::Exec;
    table.add("show_console", Exec::Ui, [] { return show_console(); });
    table.add("hide_console", Exec::Ui, [] { return hide_console(); });
    table.add("toggle_console", Exec::Ui, [] { return toggle_console(); });
}

}  // namespace app_lib::console_utils
