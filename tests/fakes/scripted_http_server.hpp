#pragma once
// The plumbing the fake AI peers share: a cpp-httplib server on 127.0.0.1 and a free port that logs
// every request (method, path, headers, body) and lets replies wait or drip in a way the destructor
// (or release()) ends at once, so no test waits for a scripted delay to run out.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qv::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// One scripted answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    HeaderList headers;
    std::chrono::milliseconds delay{0};          // before the head is sent
    int drip_pieces = 0;                         // > 0: the body in this many pieces...
    std::chrono::milliseconds drip_interval{0};  // ...one every interval
};

// A body sent in exactly these pieces (chunked), each written on its own; the piece at
// `hold_before_piece` waits until open_gate() (release() cuts the reply off instead).
struct PiecedBody {
    std::vector<std::string> pieces;
    std::optional<std::size_t> hold_before_piece;
};

class ScriptedHttpServer {
public:
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
    virtual ~ScriptedHttpServer();

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // Waits until at least `n` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
    // Ends every delay and drip now (a dripping reply is cut off).
    void release();
    // Lets replies held before a piece go on; the gate stays open.
    void open_gate();

protected:
    ScriptedHttpServer();
    // Starts serving on a free port (or on `port`, which must be free); called by the subclass's
    // constructor once its state is ready.
    void start(int port = 0);
    // The reply for one request (already logged). Runs on the server's threads.
    virtual Reply answer(const RecordedRequest& request) = 0;
    // The body of that reply in pieces instead of its `body`; none by default.
    virtual std::optional<PiecedBody> pieces(const RecordedRequest&) { return std::nullopt; }
    // Stops serving; the subclass's destructor calls it before its state goes.
    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    // False when released before `d` ran out.
    bool pause(std::chrono::milliseconds d);
    // False when released before the gate opened.
    bool wait_gate();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;  // guards requests_, released_ and gate_open_
    std::condition_variable released_cv_;
    mutable std::condition_variable arrived_cv_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
    bool gate_open_ = false;
};

}  // namespace qv::fakes
