// A stand-in for the local LLM server: it speaks the server's JSON lines on standard input and
// output and runs no model.
//
// Environment:
//   FAKE_TOLVINARD_LOG          file to append what happens to, one entry a line:
//                                 start pid=<pid> nice=<niceness> idle=<LLAMA_IDLE_TIMEOUT>
//                                 recv <line> | sent <line> | held | released | shutdown | eof | exit
//                               each entry is also written to standard error, prefixed
//                               "fake_tolvinard[<pid>]: " and cut to 300 bytes.
//   FAKE_TOLVINARD_MODE         comma-separated behaviours for generate lines:
//                                 reply (default: FAKE_TOLVINARD_REPLY), echo (the prompt as text),
//                                 silent (no reply), close_output (closes stdout, keeps reading),
//                                 crash (exits without a reply), error, response_error, pong,
//                                 empty_first (an empty line before the reply), hold (waits for
//                                 SIGUSR1 before each reply, reading and logging meanwhile), big
//                                 (a reply whose text is FAKE_TOLVINARD_REPLY_BYTES long);
//                               and for control lines: pang (answers pings with {"type":"pang"}),
//                               ignore_shutdown (stays on a shutdown line); idle_exit (leaves, as
//                               the real server does, after LLAMA_IDLE_TIMEOUT seconds without a
//                               line, logging "idle").
//   FAKE_TOLVINARD_REPLY        the reply line of mode reply.
//   FAKE_TOLVINARD_DELAY_MS     waits this long before each reply (reading meanwhile).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> g_modes;
int g_log_fd = -1;
int g_signal_fd = -1;
std::string g_in;  // bytes read from stdin, not yet split into lines
bool g_eof = false;
std::size_t g_read_bytes = 0;  // everything read from stdin so far
std::deque<std::string> g_lines;

bool mode(const char* name) { return g_modes.count(name) != 0; }

void write_fd(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void note(const std::string& entry) {
    if (g_log_fd < 0) return;
    write_fd(g_log_fd, entry + "\n");  // O_APPEND: one write, one entry
    std::string mirror = "fake_tolvinard[" + std::to_string(::getpid()) + "]: " + entry.substr(0, 300) + "\n";
    write_fd(2, mirror);
}

void send(const std::string& line) {
    write_fd(1, line + "\n");
    note("sent " + line);
}

// Reads what stdin has within `timeout_ms` (-1: until something arrives); also watches SIGUSR1
// when `watch_signal`. Returns true when SIGUSR1 arrived.
bool pump(int timeout_ms, bool watch_signal) {
    pollfd fds[2] = {{0, POLLIN, 0}, {g_signal_fd, POLLIN, 0}};
    int n = watch_signal ? 2 : 1;
    if (g_eof) fds[0].fd = -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r <= 0) return false;
    bool signalled = false;
    if (watch_signal && (fds[1].revents & POLLIN)) {
        signalfd_siginfo info;
        (void)!::read(g_signal_fd, &info, sizeof info);
        signalled = true;
    }
    if (!g_eof && fds[0].revents) {
        char buf[65536];
        ssize_t got = ::read(0, buf, sizeof buf);
        if (got > 0) {
            g_read_bytes += static_cast<std::size_t>(got);
            g_in.append(buf, static_cast<std::size_t>(got));
            std::size_t nl;
            while ((nl = g_in.find('\n')) != std::string::npos) {
                std::string line = g_in.substr(0, nl);
                g_in.erase(0, nl + 1);
                note("recv " + line);
                g_lines.push_back(std::move(line));
            }
        } else if (got == 0 || errno != EINTR) {
            g_eof = true;
        }
    }
    return signalled;
}

// Waits before a reply while still taking in (and logging) what arrives on stdin.
void wait_before_reply() {
    if (mode("hold")) {
        note("held");
        while (!pump(-1, true)) {
        }
        note("released");
    }
    if (const char* d = std::getenv("FAKE_TOLVINARD_DELAY_MS")) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(d));
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pump(static_cast<int>(left.count()), false);
        }
    }
}

void generate(const nlohmann::json& request) {
    if (mode("crash")) {
        note("crash");
        ::_exit(3);
    }
    if (mode("close_output")) {
        ::close(1);
        note("closed");
        return;
    }
    if (mode("silent")) return;
    wait_before_reply();
    if (mode("empty_first")) write_fd(1, "\n");
    nlohmann::json reply;
    if (mode("error")) {
        reply = {{"type", "error"}, {"message", "boom"}};
    } else if (mode("response_error")) {
        reply = {{"type", "response"}, {"text", "partial"}, {"error", "bad"}};
    } else if (mode("pong")) {
        reply = {{"type", "pong"}};
    } else if (mode("echo")) {
        reply = {{"type", "response"}, {"text", request.value("prompt", std::string())}};
    } else if (mode("big")) {
        const char* bytes = std::getenv("FAKE_TOLVINARD_REPLY_BYTES");
        reply = {{"type", "response"},
                 {"text", std::string(bytes ? std::strtoul(bytes, nullptr, 10) : 16384, 'x')}};
    } else {
        const char* scripted = std::getenv("FAKE_TOLVINARD_REPLY");
        send(scripted ? scripted : R"({"type":"response","text":"ok"})");
        return;
    }
    send(reply.dump());
}

}  // namespace

int main() {
    if (const char* m = std::getenv("FAKE_TOLVINARD_MODE")) {
        std::stringstream ss(m);
        std::string item;
        while (std::getline(ss, item, ',')) g_modes.insert(item);
    }
    if (const char* path = std::getenv("FAKE_TOLVINARD_LOG"))
        g_log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    g_signal_fd = ::signalfd(-1, &usr1, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);

    errno = 0;
    int niceness = ::getpriority(PRIO_PROCESS, 0);
    const char* idle = std::getenv("LLAMA_IDLE_TIMEOUT");
    note("start pid=" + std::to_string(::getpid()) + " nice=" + std::to_string(niceness) +
         " idle=" + (idle ? idle : "-"));

    while (true) {
        while (g_lines.empty()) {
            if (g_eof) {
                note("eof");
                note("exit");
                return 0;
            }
            if (mode("idle_exit")) {
                const int secs = idle ? std::atoi(idle) : 300;
                const std::size_t before = g_read_bytes;
                pump(secs * 1000, false);
                if (g_read_bytes == before && !g_eof) {
                    note("idle");
                    note("exit");
                    return 0;
                }
                continue;
            }
            pump(-1, false);
        }
        std::string line = std::move(g_lines.front());
        g_lines.pop_front();
        auto request = nlohmann::json::parse(line, nullptr, false);
        std::string type = request.is_object() ? request.value("type", std::string()) : std::string();
        if (type == "ping") {
            send(mode("pang") ? R"({"type":"pang"})" : R"({"type":"pong"})");
        } else if (type == "shutdown") {
            note("shutdown");
            if (mode("ignore_shutdown")) continue;
            note("exit");
            return 0;
        } else if (type == "generate") {
            generate(request);
        } else {
            send(R"({"type":"error","message":"unknown request"})");
        }
    }
}
