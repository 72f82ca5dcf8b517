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
//   connection is closed after the keep-alive limit, and at once when the server stops.
//
// Use: bind as usual, call widen_backlog(), run listen_after_bind() on a thread; to stop, call
// wake_idle() and then stop().
#include <httplib.h>

namespace qv::shell {

class LoopbackServer final : public httplib::Server {
public:
    static constexpr int LISTEN_BACKLOG = 512;

    LoopbackServer();
    ~LoopbackServer() override;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Raises the bound socket's backlog to LISTEN_BACKLOG; false when it is not bound.
    bool widen_backlog();
    // Ends every connection that waits for its next request; later waits end at once.
    void wake_idle();

private:
    bool process_and_close_socket(socket_t sock) override;

    int wake_fd_ = -1;  // an eventfd, readable once wake_idle() ran
};

}  // namespace qv::shell
