#pragma once
// A bare HTTP/1.1 client over one loopback TCP connection, for tests and benchmarks of the headless
// front door's connection handling: the caller decides when a connection opens, is reused or stays
// idle, and can ask the kernel whether the connection had to retransmit anything (a SYN the server's
// listen queue dropped shows up there).
#include <chrono>
#include <string>
#include <string_view>

namespace qv::test {

class HttpProbe {
public:
    HttpProbe() = default;
    ~HttpProbe();
    HttpProbe(HttpProbe&& other) noexcept;
    HttpProbe& operator=(HttpProbe&& other) noexcept;
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    // Connects to 127.0.0.1:port; false when the connection does not open. Every read and write is
    // bounded by `timeout_s`.
    bool connect(int port, int timeout_s = 30);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // POST /ipc/<command> with a JSON body over this connection, kept alive; "<status> <body>", or
    // "" when no complete answer arrives.
    std::string call(const std::string& command, const std::string& token, const std::string& body = "{}");

    // Sends raw bytes; false when the connection is closed.
    bool send(std::string_view bytes);
    // Ends the sending side (the server reads the end of what was sent); answers can still be read.
    void finish_sending();
    // Reads one answer to a request sent with send(); "<status> <body>", or "" when none arrives.
    std::string answer();
    // The status line and header lines of the last answer read, as they came.
    const std::string& last_head() const { return last_head_; }
    // Reads and drops whatever arrives until the server closes the connection; false when it is
    // still open after `limit` (or the connection was never open).
    bool wait_closed(std::chrono::milliseconds limit);

    // Segments the kernel retransmitted on this connection so far (SYNs included).
    unsigned retransmits() const;

private:
    int fd_ = -1;
    int port_ = 0;
    std::string pending_;  // bytes read beyond the last answer
    std::string last_head_;
};

// The kernel's count of connections dropped because a listen queue was full (TcpExt ListenOverflows),
// for the whole machine; -1 when it cannot be read.
long long listen_overflows();

}  // namespace qv::test
