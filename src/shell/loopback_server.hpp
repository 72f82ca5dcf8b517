#pragma once
// The HTTP server behind the headless front door: cpp-httplib's routing and request parsing, with
// the connection handling a browser's pattern of use needs.
//
// - Each response leaves in as few writes as possible: the status line and headers go out together
//   with the first piece of the body, on sockets with Nagle's algorithm off, so a small answer on a
//   reused connection never waits for the peer's delayed acknowledgement.
// - The listening socket takes bursts of new connections (a backlog of LISTEN_BACKLOG).
// - Connections are served on an elastic pool: a connection that sits idle between requests holds
//   a sleeping thread of its own, never a worker that a new connection is waiting for. An idle
//   connection is closed after the keep-alive limit, and at once when the server stops. Threads
//   left idle after a burst end after Limits::idle_thread_timeout.
// - A request's line and headers must arrive within Limits::header_timeout in all, however slowly
//   they trickle in; a connection that takes longer is closed.
// - A connection is "admitted" once a request on it passed the caller's check (admit_current()).
//   Connections not yet admitted are capped: when a new one would pass the cap the oldest of them is
//   closed. All connections are capped too: beyond that cap the oldest connection waiting for a
//   request is closed, one not admitted first, or the new one when none waits. A client that holds
//   many connections open without the right to use them can so never shut out one that has it.
//
// Use: bind as usual, call widen_backlog(), run listen_after_bind() on a thread; to stop, call
// wake_idle() and then stop().
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace qv::shell {

class LoopbackServer final : public httplib::Server {
public:
    static constexpr int LISTEN_BACKLOG = 512;

    struct Limits {
        // Counted from the connection's start for its first request, from the first byte for later ones.
        std::chrono::milliseconds header_timeout{10'000};
        std::size_t max_unadmitted = 128;
        std::size_t max_connections = 512;
        // Threads serving connections (more than max_connections, so that every connection kept has one).
        std::size_t max_threads = 1024;
        std::chrono::milliseconds idle_thread_timeout{10'000};
    };

    LoopbackServer();
    explicit LoopbackServer(Limits limits);
    ~LoopbackServer() override;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Sets `body` as the answer, to go out as it is. httplib compresses every body set with
    // set_content that the client accepts compressed, at brotli's slowest quality: over loopback that
    // gains nothing and costs seconds of processor time for each of the page's larger scripts and for
    // every large command answer. A body of known length is written unchanged (ranges still apply).
    static void answer(httplib::Response& res, std::string body, const std::string& type);

    // Raises the bound socket's backlog to LISTEN_BACKLOG; false when it is not bound.
    bool widen_backlog();
    // Ends every connection that waits for its next request; later waits end at once.
    void wake_idle();

    // Called from a handler (pre-routing included): marks the connection whose request it handles
    // as admitted.
    static void admit_current();
    // Called from a handler: the connection is closed once this response is sent, without reading
    // what the client still sends (a body refused unread).
    static void close_after_response();

    // Open connections, and those not admitted (for tests and diagnostics).
    std::size_t connection_count() const;
    std::size_t unadmitted_count() const;

    struct Connection {
        socket_t sock;
        bool admitted = false;
        bool serving = false;      // between an admitted request's headers and the end of its response
        bool closing = false;      // closed by the caps; its thread is ending it
        bool close_after = false;  // touched by the connection's own thread only
    };

private:
    bool process_and_close_socket(socket_t sock) override;
    // Registers a new connection, closing others as the caps say; nullptr when it must be refused.
    Connection* enter(socket_t sock);
    void leave(Connection* conn);
    void set_serving(Connection* conn, bool serving);

    const Limits limits_;
    int wake_fd_ = -1;                      // an eventfd, readable once wake_idle() ran
    mutable std::mutex connections_mutex_;  // guards connections_ and their flags (but close_after)
    std::list<Connection> connections_;     // oldest first
};

}  // namespace qv::shell
