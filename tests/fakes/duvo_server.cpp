/*
 * Runs an HTTPS server on its own thread and hands out scripted replies. The constructor registers
 * one handler for POST on any path, binds a port, starts the thread and returns once the server is
 * running. The handler turns each request into a DuvoRequest, then logs it and picks its reply
 * under mu_, the lock that script() and requests() also take.
 */
#include "fakes/duvo_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qv::fakes {

// The lookup is exact, so a name with capitals finds nothing.
std::optional<std::string> DuvoRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Returns the first part of that name, or null. The pointer refers into this request's parts, so
// the request must outlive it.
const DuvoPart* DuvoRequest::part(const std::string& name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

FakeDuvo::FakeDuvo(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("fake Duvo+: certificate not usable");
    auto handle = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        DuvoRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.headers) {
            std::string name = k;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // When a header is repeated, the last value wins.
            r.headers[name] = v;
        }
        if (req.is_multipart_form_data()) {
            read(
                [&](const httplib::MultipartFormData& file) {
                    r.parts.push_back({file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    // A part's content may come in several pieces; each is appended to the part
                    // opened last.
                    if (!r.parts.empty()) r.parts.back().content.append(data, n);
                    return true;
                });
        } else {
            // Reads the body to its end and drops it; only multipart content is logged.
            read([](const char*, size_t) { return true; });
        }
        DuvoReply reply;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(r));
            // script_ is never empty, so front() is valid. Replies A, B answer three requests with
            // A, B, B, as the last is not erased.
            reply = script_.front();
            if (script_.size() > 1) script_.erase(script_.begin());
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, "application/json");
    };
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake Duvo+: no port");
    // The port is bound before the thread starts, so port_ is already final when clients connect.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

FakeDuvo::~FakeDuvo() {
    server_->stop();
    // stop() makes the listening call return; destroying a thread that is still joinable would end
    // the program.
    if (thread_.joinable()) thread_.join();
}

std::string FakeDuvo::origin() const { return "https://localhost:" + std::to_string(port_); }

void FakeDuvo::script(std::vector<DuvoReply> replies) {
    std::lock_guard lock(mu_);
    // An empty list is ignored and the current script stays, which keeps script_ non-empty for the
    // handler.
    if (!replies.empty()) script_ = std::move(replies);
}

std::vector<DuvoRequest> FakeDuvo::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string duvo_text_json(const std::string& text) { return nlohmann::json{{"text", text}}.dump(); }

}  // namespace qv::fakes
