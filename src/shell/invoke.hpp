#pragma once
// One call from a page: the command name, its payload and the one-shot resolver that answers it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rt/cancellation_token.hpp"
#include "util/json.hpp"

namespace qv::shell {

using Json = nlohmann::ordered_json;

// Answers a call exactly once, from any thread. A resolver dropped without an answer rejects the
// call, so a page never waits forever on a call nobody answers.
class Resolver {
public:
    // `deliver(ok, json_text)` receives the answer: ok with the result's JSON text, or the
    // rejection value's JSON text.
    using Deliver = std::function<void(bool ok, std::string json_text)>;

    explicit Resolver(std::string command, Deliver deliver);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Resolves with `value`; a value that cannot be written as JSON rejects with the writer's text.
    void resolve(const Json& value);
    // Resolves with `json_text`, a JSON text the caller wrote itself.
    void resolve_text(std::string json_text) { finish(true, std::move(json_text)); }
    // Rejects with `value` (normally a JSON string holding the error text).
    void reject(const Json& value);
    void reject_text(const std::string& text) { reject(Json(text)); }

    bool settled() const { return settled_.load(); }

    // Cancelled once the caller no longer waits for the answer (a browser whose request closed, a
    // page that was replaced, a program that is ending): a command with work that may take long
    // stops it then. The answer may still be given; nobody reads it.
    const rt::CancellationToken& caller_gone() const { return caller_gone_; }
    void abandon() const { caller_gone_.cancel(); }

private:
    void finish(bool ok, std::string text);

    std::string command_;
    Deliver deliver_;
    std::atomic<bool> settled_{false};
    rt::CancellationToken caller_gone_;
};

struct Call {
    std::string command;
    Json payload = Json::object();
    // The shell can deliver raw bytes instead of a JSON payload; no command reads them.
    bool bytes_payload = false;
    // The label of the window the call came from ("main").
    std::string window = "main";
    std::shared_ptr<Resolver> resolver;
};

}  // namespace qv::shell
