/*
 * Answers HTTPS POST requests from a queue of replies per path. The handler logs the request and
 * copies out its reply and the hook under mu_, then lets go of the lock to run the hook, and only
 * then hangs or answers. A hanging reply wakes wait_hanging() and sleeps until release(), which
 * the destructor also calls; neither flag is set back, so after one release() later hanging
 * replies go out at once.
 */
#include "fakes/talvoric_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qv::fakes {

std::optional<std::string> TalvoricRequest::header(const std::string& lower_name) const {
    // The lookup is exact, so a name with capitals such as "Content-Type" finds nothing.
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

FakeTalvoric::FakeTalvoric(const test::TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("fake Talvoric: certificate not usable");
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        TalvoricRequest r;
        r.path = req.path;
        r.body = req.body;
        for (const auto& [k, v] : req.headers) {
            std::string name = k;
            // Going through unsigned char matters because tolower is undefined for negative char
            // values.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            r.headers[name] = v;
        }
        // Sent when the path has no script or an empty one.
        TalvoricReply reply{404, "{}"};
        std::function<void(const TalvoricRequest&)> hook;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(r);
            auto& script = scripts_[r.path];
            if (!script.empty()) {
                reply = script.front();
                // The last reply stays in the queue: a script of A and B answers A, B, B and so
                // on.
                if (script.size() > 1) script.erase(script.begin());
            }
            // Copied so that it runs without mu_; a hook that calls requests() or script() would
            // otherwise deadlock.
            hook = hook_;
        }
        if (hook) hook(r);
        if (reply.hang) {
            std::unique_lock lock(mu_);
            hanging_ = true;
            // Both wait_hanging() and other hanging handlers sleep on cv_, each with its own
            // condition, so all are woken.
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake Talvoric: no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

FakeTalvoric::~FakeTalvoric() {
    // A handler still hanging would keep the join below from returning.
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeTalvoric::origin() const { return "https://localhost:" + std::to_string(port_); }

void FakeTalvoric::script(const std::string& path, std::vector<TalvoricReply> replies) {
    std::lock_guard lock(mu_);
    // Replaces the whole queue, dropping replies not yet used.
    scripts_[path] = std::move(replies);
}

void FakeTalvoric::before_answer(std::function<void(const TalvoricRequest&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

std::vector<TalvoricRequest> FakeTalvoric::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<TalvoricRequest> FakeTalvoric::requests_to(const std::string& path) const {
    std::vector<TalvoricRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeTalvoric::wait_hanging() {
    // Returns at once if any earlier request has hung, even one already released.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hanging_; });
}

void FakeTalvoric::release() {
    {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

std::string pairing_start_json(const std::string& origin, const std::string& expires_at,
                               const std::string& pairing_id) {
    // The ordered type keeps the keys in the order they are set here.
    nlohmann::ordered_json j;
    j["pairingId"] = pairing_id;
    j["userCode"] = "WXYZ-1234";
    j["verificationUrl"] = origin + "/connect/verify?code=WXYZ-1234";
    j["expiresAt"] = expires_at;
    return j.dump();
}

std::string authorized_json(const std::string& token, const std::string& expires_at, const std::string& workspace,
                            const std::string& user) {
    nlohmann::ordered_json j;
    j["status"] = "authorized";
    j["accessToken"] = token;
    j["workspaceId"] = workspace;
    j["userId"] = user;
    j["expiresAt"] = expires_at;
    return j.dump();
}

}  // namespace qv::fakes
