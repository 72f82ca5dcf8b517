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

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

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
    void begin_response() { hold_ = true; }
    bool flush() {
        if (held_.empty()) return true;
        bool ok = send_all(held_.data(), held_.size());
        held_.clear();
        return ok;
    }

    bool is_readable() const override {
        return read_pos_ < read_len_ || wait_ready(sock_, POLLIN, read_timeout_ms_) > 0;
    }
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_timeout_ms_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (!flush()) return -1;
        hold_ = true;  // what follows a read (a body after "100 Continue") starts a response again
        if (read_pos_ == read_len_) {
            if (wait_ready(sock_, POLLIN, read_timeout_ms_) <= 0) return -1;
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
};

// httplib's task queue on an elastic pool of its own: a connection gets a thread when none is free.
class ConnectionPool final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        executor_.spawn("http-connection", std::move(fn)).detach();
    }
    void shutdown() override { executor_.shutdown(); }

private:
    rt::Executor executor_{rt::Executor::Options{"qv-http", 1, 1024, std::chrono::milliseconds(10'000)}};
};

}  // namespace

LoopbackServer::LoopbackServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    new_task_queue = [] { return new ConnectionPool(); };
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

bool LoopbackServer::process_and_close_socket(socket_t sock) {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                            millis(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.await_request(static_cast<int>(keep_alive_timeout_sec_ * 1000), wake_fd_)) break;
        bool closed = false;
        stream.begin_response();
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!stream.flush()) ok = false;
        if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace qv::shell
