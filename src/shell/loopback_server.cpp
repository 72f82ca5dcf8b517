#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "rt/executor.hpp"

namespace qv::shell {
namespace {

using Clock = std::chrono::steady_clock;

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The connection whose request this thread serves, for admit_current() and close_after_response().
struct Current {
    LoopbackServer* server = nullptr;
    LoopbackServer::Connection* conn = nullptr;
};
thread_local Current current;

// Waits until `fd` is ready for `events` or `wake_fd` is readable; > 0 when `fd` is ready, 0 on
// time-out or wake-up, < 0 on error.
int wait_ready(int fd, short events, int timeout_ms, int wake_fd = -1) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int n = ::poll(fds, count, timeout_ms);
        if (n < 0 && errno == EINTR) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            continue;
        }
        if (n <= 0) return n;
        if (count == 2 && fds[1].revents != 0) return 0;
        return fds[0].revents != 0 ? 1 : 0;
    }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// One accepted connection. Reads are buffered (the request parser reads byte by byte). The first
// write of each response, its status line and headers, is held and sent together with the next
// write, or when the response ends or the connection reads again.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    // True when a request has begun to arrive within `timeout_ms`; false on time-out, a wake-up or
    // an error.
    bool await_request(int timeout_ms, int wake_fd) {
        if (read_pos_ < read_len_) return true;
        return wait_ready(sock_, POLLIN, timeout_ms, wake_fd) > 0;
    }
    // The request's line and headers must have arrived by `deadline`: reads until the blank line
    // that ends them fail once it has passed.
    void begin_request(Clock::time_point deadline) {
        header_deadline_ = deadline;
        in_headers_ = true;
        line_bytes_ = 1;  // a blank line before the request line ends nothing
    }
    // True while the current request's headers have not all arrived.
    bool in_headers() const { return in_headers_; }
    void begin_response() { hold_ = true; }
    bool flush() {
        if (held_.empty()) return true;
        bool ok = send_all(held_.data(), held_.size());
        held_.clear();
        return ok;
    }

    bool is_readable() const override {
        if (read_pos_ < read_len_) return true;
        const int timeout = read_timeout();
        return timeout > 0 && wait_ready(sock_, POLLIN, timeout) > 0;
    }
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_timeout_ms_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (!flush()) return -1;
        hold_ = true;  // what follows a read (a body after "100 Continue") starts a response again
        if (read_pos_ == read_len_) {
            const int timeout = read_timeout();
            if (timeout <= 0 || wait_ready(sock_, POLLIN, timeout) <= 0) return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            read_pos_ = 0;
            read_len_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, read_len_ - read_pos_);
        std::memcpy(ptr, buffer_ + read_pos_, n);
        read_pos_ += n;
        if (in_headers_) note_header_bytes(ptr, n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (hold_ && held_.empty()) {
            hold_ = false;
            held_.assign(ptr, size);
            return static_cast<ssize_t>(size);
        }
        hold_ = false;
        bool ok;
        if (!held_.empty() && held_.size() + size <= COALESCE_LIMIT) {
            held_.append(ptr, size);
            ok = flush();
        } else {
            ok = flush() && send_all(ptr, size);
        }
        return ok ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    static constexpr size_t COALESCE_LIMIT = 64 * 1024;

    // The wait for the next bytes: the read limit, or what is left of the header time when shorter.
    int read_timeout() const {
        if (!in_headers_) return read_timeout_ms_;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, read_timeout_ms_));
    }

    // The headers end with the first line that holds nothing (or only a carriage return).
    void note_header_bytes(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == '\n') {
                if (line_bytes_ == 0) {
                    in_headers_ = false;
                    return;
                }
                line_bytes_ = 0;
            } else if (p[i] != '\r') {
                ++line_bytes_;
            }
        }
    }

    bool send_all(const char* p, size_t left) {
        while (left > 0) {
            ssize_t n = ::send(sock_, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait_ready(sock_, POLLOUT, write_timeout_ms_) <= 0) return false;
                continue;
            }
            if (n <= 0) return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    int sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    char buffer_[4096];
    size_t read_pos_ = 0, read_len_ = 0;
    bool hold_ = false;
    std::string held_;
    bool in_headers_ = false;
    Clock::time_point header_deadline_{};
    size_t line_bytes_ = 0;
};

// httplib's task queue on an elastic pool of its own: a connection gets a thread when none is free.
class ConnectionPool final : public httplib::TaskQueue {
public:
    ConnectionPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
        : executor_(rt::Executor::Options{"qv-http", 1, max_threads, idle_timeout}) {}
    void enqueue(std::function<void()> fn) override {
        executor_.spawn("http-connection", std::move(fn)).detach();
    }
    void shutdown() override { executor_.shutdown(); }

private:
    rt::Executor executor_;
};

// After a response sent while the client may still be sending: stop writing and read what arrives
// for a short while, so that the close does not reset the connection before the client has read
// the response.
void linger_close(int sock) {
    ::shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    char sink[16 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || wait_ready(sock, POLLIN, static_cast<int>(left)) <= 0) return;
        ssize_t n = ::recv(sock, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

LoopbackServer::LoopbackServer() : LoopbackServer(Limits{}) {}

LoopbackServer::LoopbackServer(Limits limits)
    : limits_(limits), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    new_task_queue = [this] { return new ConnectionPool(limits_.max_threads, limits_.idle_thread_timeout); };
}

void LoopbackServer::answer(httplib::Response& res, std::string body, const std::string& type) {
    auto bytes = std::make_shared<std::string>(std::move(body));
    res.body.clear();
    res.headers.erase("Content-Type");
    if (bytes->empty()) {
        res.set_header("Content-Type", type);
        return;
    }
    res.set_content_provider(
        bytes->size(), type, [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= bytes->size()) return false;
            return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
        });
}

LoopbackServer::~LoopbackServer() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool LoopbackServer::widen_backlog() {
    const socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, LISTEN_BACKLOG) == 0;
}

void LoopbackServer::wake_idle() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void LoopbackServer::admit_current() {
    if (current.server == nullptr || current.conn == nullptr) return;
    std::lock_guard lock(current.server->connections_mutex_);
    current.conn->admitted = true;
    current.conn->serving = true;
}

void LoopbackServer::close_after_response() {
    if (current.conn != nullptr) current.conn->close_after = true;
}

std::size_t LoopbackServer::connection_count() const {
    std::lock_guard lock(connections_mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const Connection& c) { return !c.closing; }));
}

std::size_t LoopbackServer::unadmitted_count() const {
    std::lock_guard lock(connections_mutex_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const Connection& c) { return !c.closing && !c.admitted; }));
}

LoopbackServer::Connection* LoopbackServer::enter(socket_t sock) {
    std::lock_guard lock(connections_mutex_);
    // Closing a socket's reading and writing ends whatever its thread waits for; the thread itself
    // then closes the descriptor and unregisters it.
    auto evict = [](Connection& c) {
        c.closing = true;
        ::shutdown(c.sock, SHUT_RDWR);
    };
    auto live = [](const Connection& c) { return !c.closing; };
    auto unadmitted = [](const Connection& c) { return !c.closing && !c.admitted; };
    auto waiting = [](const Connection& c) { return !c.closing && c.admitted && !c.serving; };
    auto count = [this](auto pred) {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), pred));
    };
    auto oldest = [this](auto pred) -> Connection* {
        auto it = std::find_if(connections_.begin(), connections_.end(), pred);
        return it == connections_.end() ? nullptr : &*it;
    };
    if (count(unadmitted) >= limits_.max_unadmitted)
        if (Connection* first = oldest(unadmitted)) evict(*first);
    if (count(live) >= limits_.max_connections) {
        Connection* victim = oldest(unadmitted);
        if (victim == nullptr) victim = oldest(waiting);
        if (victim == nullptr) return nullptr;
        evict(*victim);
    }
    connections_.push_back(Connection{sock});
    return &connections_.back();
}

void LoopbackServer::leave(Connection* conn) {
    std::lock_guard lock(connections_mutex_);
    connections_.remove_if([conn](const Connection& c) { return &c == conn; });
}

void LoopbackServer::set_serving(Connection* conn, bool serving) {
    std::lock_guard lock(connections_mutex_);
    conn->serving = serving && conn->admitted;
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
    Connection* conn = enter(sock);
    if (conn == nullptr) {
        ::close(sock);
        return false;
    }
    current = Current{this, conn};
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                            millis(write_timeout_sec_, write_timeout_usec_));
    const auto opened = Clock::now();
    const int header_ms = static_cast<int>(limits_.header_timeout.count());
    bool ok = false;
    bool first = true;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        int wait_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
        if (first) wait_ms = std::min(wait_ms, header_ms);
        if (!stream.await_request(wait_ms, wake_fd_)) break;
        stream.begin_request((first ? opened : Clock::now()) + limits_.header_timeout);
        first = false;
        bool closed = false;
        stream.begin_response();
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!stream.flush()) ok = false;
        set_serving(conn, false);
        // Headers that never ended (late or malformed): whatever follows is no request to serve.
        if (stream.in_headers()) break;
        if (conn->close_after) {
            linger_close(sock);
            break;
        }
        if (!ok || closed) break;
    }
    current = Current{};
    leave(conn);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace qv::shell
