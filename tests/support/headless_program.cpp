#include "support/headless_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "platform/paths.hpp"
#include "support/test_env.hpp"

namespace qv::test {

using namespace std::chrono_literals;

namespace {

// In the forked child: says why on standard error (the log) and ends it.
[[noreturn]] void refuse_start(const char* what) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "test harness: %s failed: %s\n", what, std::strerror(errno));
    if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
    ::_exit(126);
}

void write_proc(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text, std::strlen(text)) < 0) refuse_start(path);
    ::close(fd);
}

// In the forked child, before exec: a private mount namespace with the tmpfs. Root may make one
// outright; anyone else makes a user namespace of their own first, mapping only their own ids, so
// the program keeps its user and group.
void mount_private_tmpfs(const std::filesystem::path& at, const std::string& size) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) refuse_start("unshare(user, mount)");
        char map[64];
        write_proc("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "%u %u 1", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
        write_proc("/proc/self/uid_map", map);
        std::snprintf(map, sizeof map, "%u %u 1", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
        write_proc("/proc/self/gid_map", map);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse_start("private /");
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        refuse_start("mount tmpfs");
}

// The value `name` will have in the child: the options' own (the last one set), none when they
// remove it, else this process's.
std::optional<std::string> child_env(const ProgramOptions& options, const std::string& name) {
    for (auto it = options.env.rbegin(); it != options.env.rend(); ++it)
        if (it->first == name) return it->second;
    for (const auto& removed : options.unset_env)
        if (removed == name) return std::nullopt;
    if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') return value;
    return std::nullopt;
}

// A headless launch listens on the port its last launch kept, and a home's first launch on the
// program's one default port: programs of tests running side by side would all want that one, and
// a test that restarts a home could find its port taken by another's. A home that has kept no port
// yet is given a free one of its own, as if its last launch had listened there.
void keep_port_of_its_own(const ProgramOptions& options) {
    if (!options.display.empty() || !options.root.empty()) return;
    std::filesystem::path data;
    if (auto xdg = child_env(options, "XDG_DATA_HOME")) {
        data = *xdg;
    } else if (auto home = child_env(options, "HOME")) {
        data = std::filesystem::path(*home) / ".local" / "share";
    } else {
        return;
    }
    const std::filesystem::path file = data / qv::platform::APP_IDENTIFIER / "headless_port";
    std::error_code ec;
    if (std::filesystem::exists(file, ec) || ec) return;
    // A folder made here is private, as the program makes it; one that is there is left as it is.
    const bool made = std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return;
    if (made)
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = std::to_string(refused_loopback_port()) + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string seconds(std::chrono::milliseconds d) {
    std::ostringstream out;
    out << std::chrono::duration<double>(d).count() << " s";
    return out.str();
}

// A note for a wait that ran out, on standard error: ctest shows it with the failure. A wait shorter
// than a few seconds is a step of a caller's own loop, whose failure says what it waited for.
constexpr auto NOTED_WAIT = 5s;
void report_timeout(const std::string& what) { std::fprintf(stderr, "[wait] %s\n", what.c_str()); }

// Sent ten times a second while a recording runs; the last events name the rest.
constexpr const char* LEVELS_EVENT = "audio-levels";

}  // namespace

Program::Program(ProgramOptions options) {
    std::vector<std::string> argv = {options.root.empty() ? (binary_dir() / "quorvantelix").string()
                                                          : std::string("/usr/bin/quorvantelix")};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // A speech-server port of this run's own, so programs of suites running side by side never meet
    // on the fixed default; a port the test set itself wins.
    const std::string tts_port = std::to_string(refused_loopback_port());
    keep_port_of_its_own(options);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        if (options.display.empty()) {
            ::setenv("QUORVANTELIX_HEADLESS", "1", 1);
        } else {
            ::unsetenv("QUORVANTELIX_HEADLESS");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("DISPLAY", options.display.c_str(), 1);
        }
        ::unsetenv("QUORVANTELIX_PORT");
        ::setenv("QUORVANTELIX_TTS_PORT", tts_port.c_str(), 0);
        for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        if (!options.tmpfs_at.empty()) mount_private_tmpfs(options.tmpfs_at, options.tmpfs_size);
        if (!options.root.empty() && (::chroot(options.root.c_str()) != 0 || ::chdir("/") != 0)) ::_exit(126);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
            std::lock_guard lock(mutex_);
            log_.append(buf, static_cast<std::size_t>(n));
            log_grew_.notify_all();
        }
        std::lock_guard lock(mutex_);
        log_ended_ = true;
        log_end_.notify_all();
        log_grew_.notify_all();
    });
}

Program::~Program() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait_for(30s);
    }
    if (reader_.joinable()) reader_.join();
    ::close(master_);
    ::close(out_);
}

std::string Program::first_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(out_, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line.push_back(c);
    }
    return "";
}

std::string Program::rest_of_stdout() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::optional<int> Program::wait_for(std::chrono::milliseconds limit) {
    const bool ended_before = status_.has_value();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A pid file descriptor turns readable when the child ends, so the wait wakes at its exit.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    while (!status_) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // The program's last lines may still be in the terminal when it has ended: they are read before
    // the end is reported, so the log a caller reads then is whole. A child of the program that
    // still holds the terminal keeps it open; that wait is bounded, and made once.
    if (status_ && !ended_before) {
        std::unique_lock lock(mutex_);
        log_end_.wait_for(lock, 10s, [&] { return log_ended_; });
    }
    return status_;
}

int Program::terminate() {
    if (!status_) ::kill(pid_, SIGTERM);
    const auto status = wait_for(60s);
    if (!status)
        report_timeout("the program had not ended 60 s after SIGTERM; the log's last lines:\n" + log_tail());
    return status.value_or(-1);
}

bool Program::running() { return !wait_for(0ms); }

std::string Program::log() {
    std::lock_guard lock(mutex_);
    return log_;
}

std::string Program::log_tail(std::size_t lines) {
    const std::string all = log();
    std::size_t start = all.size();
    if (start > 0 && all[start - 1] == '\n') --start;  // a closing line break starts no line
    for (std::size_t n = 0; n < lines && start > 0; ++n) {
        const auto nl = all.rfind('\n', start - 1);
        start = nl == std::string::npos ? 0 : nl;
    }
    return all.substr(start < all.size() && all[start] == '\n' ? start + 1 : start);
}

std::size_t Program::log_size() {
    std::lock_guard lock(mutex_);
    return log_.size();
}

bool Program::wait_log(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
    bool ended = false;
    {
        // Woken by the reader at each piece of the log it reads, and at the log's end.
        std::unique_lock lock(mutex_);
        const auto holds = [&] { return log_.find(text, std::min(from, log_.size())) != std::string::npos; };
        log_grew_.wait_for(lock, limit, [&] { return holds() || log_ended_; });
        if (holds()) return true;
        ended = log_ended_;
    }
    if (limit < NOTED_WAIT) return false;
    report_timeout("no log line with \"" + text + "\" " +
                   (ended ? std::string("before the log ended") : "within " + seconds(limit)) +
                   "; the log's last lines:\n" + log_tail());
    return false;
}

EventStream::EventStream(int port, std::string token)
    : client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    client_->set_read_timeout(24 * 3600, 0);
    reader_ = std::thread([this, token = std::move(token)] {
        client_->Get(
            "/events", {{"Authorization", "Bearer " + token}},
            [this](const httplib::Response&) {
                std::lock_guard lock(mutex_);
                connected_ = true;
                return !stopping_;
            },
            [this](const char* data, std::size_t len) {
                feed(data, len);
                std::lock_guard lock(mutex_);
                return !stopping_;
            });
    });
}

EventStream::~EventStream() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    client_->stop();
    if (reader_.joinable()) reader_.join();
}

void EventStream::feed(const char* data, std::size_t len) {
    std::lock_guard lock(mutex_);
    connected_ = true;
    buffer_.append(data, len);
    for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
        const std::string block = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        std::string json;
        std::size_t pos = 0;
        while (pos <= block.size()) {
            std::size_t nl = block.find('\n', pos);
            if (nl == std::string::npos) nl = block.size();
            const std::string line = block.substr(pos, nl - pos);
            if (line.rfind("data: ", 0) == 0) json += line.substr(6);
            pos = nl + 1;
        }
        if (json.empty()) continue;
        Json parsed = Json::parse(json, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("event")) continue;
        events_.push_back({parsed["event"].get<std::string>(), parsed.value("payload", Json()),
                           std::chrono::steady_clock::now()});
    }
}

bool EventStream::connected(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (connected_) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);  // the poll interval of the bounded wait
    }
    report_timeout("the event stream did not connect within " + seconds(limit) +
                   (program_ ? "; the log's last lines:\n" + program_->log_tail() : std::string()));
    return false;
}

std::string EventStream::recent(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::size_t levels = 0;
    for (std::size_t i = events_.size(); i-- > 0 && lines.size() < count;) {
        if (events_[i].name == LEVELS_EVENT) {
            ++levels;
            continue;
        }
        std::string payload = events_[i].payload.dump();
        if (payload.size() > 200) payload = payload.substr(0, 200) + "...";
        lines.push_back("  #" + std::to_string(i) + " " + events_[i].name + " " + payload + "\n");
    }
    std::string out;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) out += *line;
    if (lines.empty()) out = "  (none)\n";
    if (levels > 0)
        out += "  (and " + std::to_string(levels) + " \"" + LEVELS_EVENT + "\" events among them)\n";
    return out;
}

std::vector<EventStream::Event> EventStream::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> EventStream::names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
}

std::size_t EventStream::count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
}

std::optional<Json> EventStream::wait_for_event(const std::string& name, std::chrono::milliseconds limit,
                                                std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = from; i < events_.size(); ++i)
                if (events_[i].name == name) return events_[i].payload;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);  // the poll interval of the bounded wait
    }
    if (limit < NOTED_WAIT) return std::nullopt;
    report_timeout("no event \"" + name + "\" at or after #" + std::to_string(from) + " within " +
                   seconds(limit) + "; the last events:\n" + recent() +
                   (program_ ? "the log's last lines:\n" + program_->log_tail() : std::string()));
    return std::nullopt;
}

HeadlessProgram::HeadlessProgram(ProgramOptions options) {
    options.display.clear();
    program_ = std::make_unique<Program>(std::move(options));
    const std::string line = program_->first_line();
    listening_line_ = line;
    if (!parse_listening(line, port_, launch_token_)) {
        port_ = 0;
        report_timeout("no listening line within 60 s (got \"" + line + "\"); the log's last lines:\n" +
                       program_->log_tail());
        return;
    }
    token_ = open_session(port_, launch_token_);
    if (token_.empty())
        report_timeout("the launch token opened no session; the log's last lines:\n" + program_->log_tail());
}

std::string HeadlessProgram::open_session(int port, const std::string& launch_token) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto r = c.Get(("/?token=" + launch_token).c_str());
    if (!r || r->status != 303) return "";
    static const std::regex cookie(R"(^quorvantelix_session=([0-9a-f]{64});)");
    std::smatch m;
    const std::string set = r->get_header_value("Set-Cookie");
    return std::regex_search(set, m, cookie) ? m[1].str() : "";
}

HeadlessProgram::~HeadlessProgram() = default;

bool HeadlessProgram::parse_listening(const std::string& line, int& port, std::string& token) {
    static const std::regex re(
        R"(^Quorvantelix listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})( \(port \d+ is taken, .*\))?$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return false;
    port = std::stoi(m[1]);
    token = m[2];
    return true;
}

std::unique_ptr<httplib::Client> HeadlessProgram::client(int read_timeout_s) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(read_timeout_s, 0);
    return c;
}

httplib::Headers HeadlessProgram::auth() const { return {{"Authorization", "Bearer " + token_}}; }

httplib::Result HeadlessProgram::post(const std::string& command, const std::string& body,
                                      int read_timeout_s) const {
    return client(read_timeout_s)->Post(("/ipc/" + command).c_str(), auth(), body, "application/json");
}

std::string HeadlessProgram::call(const std::string& command, const std::string& body,
                                  int read_timeout_s) const {
    auto r = post(command, body, read_timeout_s);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

Json HeadlessProgram::result(const std::string& command, const Json& payload) const {
    const std::string answer = call(command, payload);
    EXPECT_EQ(answer.substr(0, 4), "200 ") << command << ": " << answer;
    if (!answer.starts_with("200 ")) return Json();
    return Json::parse(answer.substr(4), nullptr, false);
}

std::unique_ptr<EventStream> HeadlessProgram::events() const {
    auto stream = std::make_unique<EventStream>(port_, token_);
    stream->show_log_of(program_.get());
    EXPECT_TRUE(stream->connected()) << "the event stream did not connect";
    return stream;
}

::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        const auto found = text.find(n, pos);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order) \"" << n << "\" in:\n" << text;
        pos = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qv::test
