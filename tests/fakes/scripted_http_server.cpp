/*
 * Runs a loopback server that passes each GET, POST, PUT and DELETE to handle(), which logs the
 * request, asks the subclass for a reply and sends it whole, in given pieces or as a drip.
 * Scripted waits sleep on released_cv_ in the server's threads, so release() can end them all and
 * stop() can then join. Neither released_ nor gate_open_ is ever set back, so a server once
 * released no longer delays.
 */
#include "fakes/scripted_http_server.hpp"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

namespace qv::fakes {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Equal lengths are checked first because a string_view need not end in a null; of repeated
    // headers the first is returned.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer() : server_(std::make_unique<httplib::Server>()) {}

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

void ScriptedHttpServer::start(int port) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", h);
    server_->Post(".*", h);
    server_->Put(".*", h);
    server_->Delete(".*", h);
    // Head and body go out in separate writes; without this, Nagle's algorithm holds the second back.
    server_->set_tcp_nodelay(true);
    if (port > 0) {
        // Binding comes before the thread starts, so a taken port throws to the caller and
        // base_url() is right once start() returns.
        if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("port in use");
        port_ = port;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

void ScriptedHttpServer::stop() {
    // Has to precede the join, which would otherwise wait for handlers asleep in pause() or
    // wait_gate().
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> ScriptedHttpServer::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

bool ScriptedHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void ScriptedHttpServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a waiter between its check and its sleep cannot miss the
        // notification.
        released_ = true;
    }
    released_cv_.notify_all();
}

void ScriptedHttpServer::open_gate() {
    {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
    }
    released_cv_.notify_all();
}

bool ScriptedHttpServer::wait_gate() {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [&] { return released_ || gate_open_; });
    // Release wins over an open gate, so the held reply is cut off even when both are set.
    return !released_;
}

bool ScriptedHttpServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !released_cv_.wait_for(lock, d, [&] { return released_; });
}

void ScriptedHttpServer::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    {
        std::lock_guard lock(mutex_);
        // Logged before the reply is chosen, so a test can see a request whose answer is still
        // held back.
        requests_.push_back(r);
    }
    arrived_cv_.notify_all();
    Reply reply = answer(r);
    // A reply without a delay skips pause() and is still sent normally after release(); a delayed
    // one turns into a 503.
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
        res.status = 503;
        return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (auto pieced = pieces(r); pieced && reply.status >= 200 && reply.status <= 299) {
        // The provider runs after handle() has returned, so the body and position live in shared
        // pointers, not in locals.
        auto body = std::make_shared<PiecedBody>(std::move(*pieced));
        auto next = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(reply.content_type,
                                         [this, body, next](std::size_t, httplib::DataSink& sink) {
                                             if (*next >= body->pieces.size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // An empty hold equals no index, and one past the
                                             // last piece is never reached, since the check above
                                             // ends the stream first.
                                             if (body->hold_before_piece == *next && !wait_gate())
                                                 return false;  // released: cut off
                                             const std::string& piece = body->pieces[(*next)++];
                                             return sink.write(piece.data(), piece.size());
                                         });
        return;
    }
    if (reply.drip_pieces <= 0) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    const std::size_t pieces = static_cast<std::size_t>(reply.drip_pieces);
    // Rounds up, so there are never more pieces than asked for: 10 bytes in 4 pieces gives 3, 3, 3
    // and 1, while 5 bytes gives 2, 2 and 1.
    const std::size_t size = std::max<std::size_t>(1, (reply.body.size() + pieces - 1) / pieces);
    auto sent = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(reply.content_type,
                                     [this, reply, size, sent](std::size_t, httplib::DataSink& sink) {
                                         if (*sent >= reply.body.size()) {
                                             sink.done();
                                             return true;
                                         }
                                         // The first piece goes out at once; the interval comes
                                         // before each later one.
                                         if (*sent > 0 && !pause(reply.drip_interval))
                                             return false;  // released: cut off
                                         const std::string piece = reply.body.substr(*sent, size);
                                         *sent += piece.size();
                                         return sink.write(piece.data(), piece.size());
                                     });
}

}  // namespace qv::fakes
