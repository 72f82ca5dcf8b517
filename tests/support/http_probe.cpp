/*
 * Speaks HTTP/1.1 over one blocking loopback TCP socket, and reads kernel TCP counters. A
 * connection must be made first; call then writes a request through send and reads its reply
 * through answer, and raw bytes can be sent and answered separately. Bytes received beyond one
 * reply stay in pending_, so several replies can be taken in order from the same connection. The
 * probe owns its descriptor, and -1 marks it unconnected, a state in which the request and reply
 * methods fail at once.
 */
#include "support/http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace qv::test {

HttpProbe::~HttpProbe() { close(); }

HttpProbe::HttpProbe(HttpProbe&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      pending_(std::move(other.pending_)),
      last_head_(std::move(other.last_head_)) {}

HttpProbe& HttpProbe::operator=(HttpProbe&& other) noexcept {
    if (this != &other) {
        close();
        // Leaving -1 in the source keeps its destructor from closing the descriptor that now
        // belongs here.
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        pending_ = std::move(other.pending_);
        last_head_ = std::move(other.last_head_);
    }
    return *this;
}

bool HttpProbe::connect(int port, int timeout_s) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // These limits apply to each blocking socket operation, not to a whole exchange: a reply
    // arriving in pieces can take longer in total. A receive that times out makes answer return
    // "".
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do {
        r = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
        close();
        return false;
    }
    port_ = port;
    return true;
}

// Can be repeated, since the descriptor becomes -1. Clearing pending_ keeps leftover bytes from
// being read as a reply on the next connection; last_head_ survives.
void HttpProbe::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

std::string HttpProbe::call(const std::string& command, const std::string& token, const std::string& body) {
    if (fd_ < 0) return "";
    std::ostringstream request;
    request << "POST /ipc/" << command << " HTTP/1.1\r\nHost: 127.0.0.1:" << port_
            << "\r\nAuthorization: Bearer " << token
            << "\r\nContent-Type: application/json\r\nContent-Length: " << body.size() << "\r\n\r\n"
            << body;
    if (!send(request.str())) return "";
    return answer();
}

bool HttpProbe::send(std::string_view out) {
    if (fd_ < 0) return false;
    for (std::size_t sent = 0; sent < out.size();) {
        // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void HttpProbe::finish_sending() {
    // Closes only the sending half, so the peer sees end of input while its reply can still be
    // read.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpProbe::wait_closed(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The floor of 1 ms matters because poll takes a negative timeout as no limit.
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // Data that arrives during the wait is discarded, not added to pending_, so answer cannot
        // return it later.
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // closed, or reset
    }
    return false;
}

std::string HttpProbe::answer() {
    if (fd_ < 0) return "";
    auto fill = [&] {
        char buf[4096];
        ssize_t n;
        do {
            n = ::recv(fd_, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return "";
    const std::string head = pending_.substr(0, end);
    last_head_ = head;
    std::size_t length = 0;
    // Starting at the first line break skips the status line. For the last header the inner find
    // gives npos, and substr then stops at the end of the head.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        for (auto& c : line)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (line.starts_with("content-length:")) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    // The 4 is the blank-line separator: with end 40 and length 5, it needs 49 bytes, takes the
    // body from 44 and erases all 49.
    while (pending_.size() < end + 4 + length)
        if (!fill()) return "";
    const std::string status = head.size() > 12 ? head.substr(9, 3) : "";
    std::string answer = status + " " + pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return answer;
}

unsigned HttpProbe::retransmits() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_total_retrans;
}

long long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    // The file holds pairs of lines, column names then values, both starting with the same prefix,
    // so reading them word by word keeps the columns aligned.
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::atoll(value.c_str());
    }
    return -1;
}

}  // namespace qv::test
