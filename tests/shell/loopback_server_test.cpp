// The headless door's HTTP server under slow and many connections, with short limits: headers
// that trickle in are cut off at the header time, connections that never carry the token cannot
// take every thread from one that does, a connection over the caps is answered 503 rather than
// dropped, and threads left from a burst end.
#include "shell/loopback_server.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_probe.hpp"

namespace {

using namespace std::chrono_literals;
using qv::shell::LoopbackServer;
using qv::test::HttpProbe;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "t";

// Holds the calls of POST /ipc/slow until opened (or 30 s have passed).
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return open_; });
    }
    bool await_waiting(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards waiting_, open_
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// A server whose requests are admitted when they carry the token; POST /ipc/<name> answers false,
// POST /ipc/slow once the gate opens.
class Served {
public:
    explicit Served(LoopbackServer::Limits limits) : server_(limits) {
        server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") == std::string("Bearer ") + TOKEN) {
                LoopbackServer::admit_current();
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.status = 401;
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.matches[1] == "slow") gate_.pass();
            res.set_content("false", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.widen_backlog();
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 400 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~Served() {
        server_.wake_idle();
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    LoopbackServer& server() { return server_; }
    Gate& gate() { return gate_; }

    // A fresh connection's call with the token; "" when it is not answered within `limit_s`.
    std::string call(int limit_s = 5) const {
        HttpProbe p;
        if (!p.connect(port_, limit_s)) return "";
        return p.call("is_recording", TOKEN);
    }
    std::string request_line() const { return "POST /ipc/is_recording HTTP/1.1\r\n"; }
    std::string headers() const {
        return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + TOKEN +
               "\r\nContent-Length: 2\r\n\r\n{}";
    }

private:
    Gate gate_;
    LoopbackServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Sends `line` every `every` until the server closes the connection; true when it did within `limit`.
bool trickle_until_closed(HttpProbe& p, const std::string& line, std::chrono::milliseconds every,
                          std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (!p.send(line)) return true;  // the server closed it between two lines
        if (p.wait_closed(every)) return true;
    }
    return false;
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

// Two Host fields make a malformed request, whatever their case; a Range, which the server takes
// from the head before the library reads it, leaves the body and a pipelined request after it whole.
TEST(LoopbackServer, RefusesTwoHostsAndKeepsTheRequestAroundARange) {
    Served served(LoopbackServer::Limits{});
    ASSERT_GT(served.port(), 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";
    const std::string call = served.request_line() + "Range: bytes=5-1\r\n" + served.headers();
    struct Case {
        const char* name;
        std::string sent;
        std::vector<std::string> answers;
    } cases[] = {
        {"two Hosts", served.request_line() + host + served.headers(), {"400 Bad Request"}},
        {"two Hosts, one in lower case",
         served.request_line() + "host: 127.0.0.1\r\n" + served.headers(),
         {"400 Bad Request"}},
        {"a Range before the body, then a second call",
         call + served.request_line() + "Range: a\r\nRange: b\r\n" + served.headers(),
         {"200 false", "200 false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProbe p;
        ASSERT_TRUE(p.connect(served.port(), 5));
        ASSERT_TRUE(p.send(c.sent));
        for (const auto& answer : c.answers) EXPECT_EQ(p.answer(), answer);
    }
}

TEST(LoopbackServer, RequestHeadersMustArriveWithinTheHeaderTime) {
    LoopbackServer::Limits limits;
    limits.header_timeout = 300ms;
    Served served(limits);
    ASSERT_GT(served.port(), 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";

    struct Case {
        const char* name;
        std::string first;  // sent at once
        std::string line;   // then sent every 50 ms, when not empty
        bool answered;      // a complete request was sent in time
    } cases[] = {
        {"nothing sent", "", "", false},
        {"the request line, then silence", served.request_line(), "", false},
        {"a header line every 50 ms", served.request_line() + host, "X-Slow: 1\r\n", false},
        {"a header byte every 50 ms", served.request_line(), "X", false},
        {"the whole request at once", served.request_line() + served.headers(), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProbe p;
        ASSERT_TRUE(p.connect(served.port(), 5));
        ASSERT_TRUE(p.send(c.first));
        if (c.answered) {
            EXPECT_EQ(p.answer(), "200 false");
            continue;
        }
        const auto began = Clock::now();
        bool closed = c.line.empty() ? p.wait_closed(3s) : trickle_until_closed(p, c.line, 50ms, 3s);
        EXPECT_TRUE(closed) << "the connection was still open after 3 s";
        EXPECT_GE(Clock::now() - began, 250ms) << "closed before the header time";
    }

    // A later request on a kept connection has the same time, from its first byte.
    HttpProbe kept;
    ASSERT_TRUE(kept.connect(served.port(), 5));
    ASSERT_EQ(kept.call("is_recording", TOKEN), "200 false");
    ASSERT_TRUE(kept.send(served.request_line()));
    EXPECT_TRUE(trickle_until_closed(kept, "X-Slow: 1\r\n", 50ms, 3s));
    // Headers sent in slow pieces that end within the time are answered.
    HttpProbe slow;
    ASSERT_TRUE(slow.connect(served.port(), 5));
    const std::string whole = served.request_line() + served.headers();
    for (std::size_t at = 0; at < whole.size(); at += whole.size() / 4 + 1) {
        ASSERT_TRUE(slow.send(whole.substr(at, whole.size() / 4 + 1)));
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(slow.answer(), "200 false");
}

TEST(LoopbackServer, ConnectionsWithoutTheTokenCannotTakeEveryThread) {
    // Fewer threads than slow connections: without the caps every thread would wait for headers
    // that never end, and the call with the token would wait behind them.
    LoopbackServer::Limits limits;
    limits.header_timeout = 30s;
    limits.max_unadmitted = 4;
    limits.max_connections = 8;
    limits.max_threads = 12;
    Served served(limits);
    ASSERT_GT(served.port(), 0);

    std::vector<HttpProbe> slow(40);
    for (auto& p : slow) {
        ASSERT_TRUE(p.connect(served.port(), 5));
        ASSERT_TRUE(p.send(served.request_line()));
    }
    EXPECT_EQ(served.call(3), "200 false") << "a call with the token was shut out";
    // The oldest of them were closed; no more than the cap are kept.
    EXPECT_TRUE(slow.front().wait_closed(3s));
    const auto until = Clock::now() + 3s;
    while (served.server().unadmitted_count() > limits.max_unadmitted && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(served.server().unadmitted_count(), limits.max_unadmitted);

    // Admitted connections idle between calls give way to a new one, oldest first.
    std::vector<HttpProbe> idle(limits.max_connections);
    for (auto& p : idle) {
        ASSERT_TRUE(p.connect(served.port(), 5));
        ASSERT_EQ(p.call("is_recording", TOKEN), "200 false");
    }
    EXPECT_EQ(served.call(3), "200 false");
    EXPECT_TRUE(idle.front().wait_closed(3s)) << "the oldest idle connection was kept";
    EXPECT_LE(served.server().connection_count(), limits.max_connections);
}

TEST(LoopbackServer, ConnectionsOverTheCapsAreAnsweredNotDropped) {
    LoopbackServer::Limits limits;
    limits.header_timeout = 30s;
    limits.max_unadmitted = 4;
    limits.max_connections = 8;
    limits.max_threads = 64;
    Served served(limits);
    ASSERT_GT(served.port(), 0);
    const std::string busy = "503 Service Unavailable";

    // More new connections at once than may wait unadmitted: those closed to make room say why.
    std::vector<HttpProbe> burst(16);
    for (auto& p : burst) ASSERT_TRUE(p.connect(served.port(), 5));
    int refused = 0;
    for (auto& p : burst) {
        const std::string got = p.call("is_recording", TOKEN);
        EXPECT_TRUE(got == "200 false" || got == busy) << "a call of the burst got \"" << got << "\"";
        if (got == busy) ++refused;
    }
    EXPECT_GE(refused, 1) << "the burst was not cut to the cap";
    burst.clear();

    // Every connection busy with a slow call: one more is answered 503, and the slow ones finish.
    // The slow calls come one after another, so that none waits unadmitted beside another.
    std::vector<std::string> slow_answers(limits.max_connections);
    std::vector<std::thread> slow;
    bool all_busy = true;
    for (auto& answer : slow_answers) {
        slow.emplace_back([&] {
            HttpProbe p;
            if (p.connect(served.port(), 5)) answer = p.call("slow", TOKEN);
        });
        all_busy = all_busy && served.gate().await_waiting(static_cast<int>(slow.size()));
    }
    EXPECT_TRUE(all_busy) << "the slow calls did not all arrive";
    if (all_busy) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(served.call(), busy) << "a call beyond every busy connection";
    }
    served.gate().open();
    for (auto& t : slow) t.join();
    for (const auto& answer : slow_answers) EXPECT_EQ(answer, "200 false");
    EXPECT_EQ(served.call(), "200 false");
}

TEST(LoopbackServer, ThreadsOfABurstEndOnceIdle) {
    LoopbackServer::Limits limits;
    limits.idle_thread_timeout = 100ms;
    Served served(limits);
    ASSERT_GT(served.port(), 0);
    ASSERT_EQ(served.call(), "200 false");
    const std::size_t before = thread_count();

    constexpr int BURST = 48;
    std::vector<HttpProbe> burst(BURST);
    for (auto& p : burst) ASSERT_TRUE(p.connect(served.port(), 5));
    for (auto& p : burst) ASSERT_EQ(p.call("is_recording", TOKEN), "200 false");
    EXPECT_GE(thread_count(), before + BURST / 2) << "the burst was not served in parallel";
    for (auto& p : burst) p.close();

    const auto until = Clock::now() + 5s;
    while (thread_count() > before + 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_LE(thread_count(), before + 1) << "threads of the burst are still there";
}

}  // namespace
