/*
 * Sends JSON requests over HTTP to a server on the local machine and turns the answers into JSON
 * values or plain error text. Profile commands pass through profile_call and make_api_request to
 * request_text, which runs the exchange and yields the body of a 2xx answer; parsing, and the
 * check against Profile where one is wanted, happen on the way back. The two connection tests go
 * through probe instead, which uses another client and looks only at the status. The functions
 * keep no state between calls: each exchange creates its client and transfer anew.
 */
#include "api/companion_client.hpp"

#include <algorithm>
#include <cctype>

#include "api/bounded_body.hpp"
#include "shell/commands.hpp"
#include "summary/http_policy.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace qv::api {
namespace {

constexpr const char* TARGET = "app_lib::api";
// Loopback address, so the server has to run on this machine. It has no trailing slash, which is
// why each path appended to it starts with one.
constexpr const char* SERVER_ADDRESS = "http://127.0.0.1:5167";

// These texts are both logged and returned to the caller, so they stay fixed and carry no address,
// server text or network detail.
constexpr const char* REQUEST_FAILED = "Request failed; network details omitted for privacy.";
constexpr const char* REDIRECTED = "The server returned a redirect; no redirected request was sent.";
constexpr const char* READ_FAILED = "Failed to read server response.";
constexpr const char* BAD_FORMAT = "Server response did not match the expected format.";

// Logs and returns the same text. The log call has to come first, because the move leaves the
// string without a usable value.
unexpected<std::string> fail_logged(std::string text) {
    log::error(TARGET, "{}", text);
    return unexpected(std::move(text));
}

// Steps shared by both decodings: the answer's text, or the failure text.
expected<std::string, std::string> request_text(const std::string& path, const std::string& method,
                                                const OptionalText& body, const OptionalText& token) {
    // Created before the method is checked, so when both would fail the caller gets the client's
    // error. That error is passed on without being logged here.
    auto client = summary::inference_http_client(COMPANION_TIMEOUT);
    if (!client) return unexpected(client.error());
    const std::string url = get_server_address() + path;
    log::info(TARGET, "Making {} request to: {}", method, url);

    std::string upper = method;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The comparison uses the uppercase copy, so "post" is accepted and sent as "POST". The
    // refusal quotes the method as the caller wrote it, and comes before any transfer exists, so
    // nothing has been sent.
    if (upper != "GET" && upper != "POST" && upper != "PUT" && upper != "DELETE")
        return unexpected("Unsupported HTTP method: " + method);

    http::Request request;
    request.method = upper;
    request.url = url;
    // Only the presence of a token is logged, never its value. Without one the request still goes
    // out, and it is up to the server to refuse it.
    if (token) {
        log::info(TARGET, "Adding authorization header");
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    } else {
        log::warn(TARGET, "No auth token provided, making unauthenticated request");
    }
    request.headers.emplace_back("Content-Type", "application/json");
    if (body) request.body = *body;

    // The transfer takes over the request, so `request` must not be read after this line.
    http::Transfer transfer(**client, std::move(request));
    auto head = transfer.wait_head();
    if (!head) return fail_logged(REQUEST_FAILED);
    const long status = head->status;
    log::info(TARGET, "Response status: {}", http::status_line(static_cast<int>(status)));
    // Decided from the status alone, before the body is read: 204 goes on to the body, 302 gives
    // the redirect text, and 404 gives "Server returned HTTP 404; response content omitted for
    // privacy."
    if (status < 200 || status > 299) {
        // The redirect text says that no second request was sent, which holds only while the
        // client leaves redirects unfollowed. A client that followed them would make this text
        // untrue.
        if (status >= 300 && status <= 399) return fail_logged(REDIRECTED);
        return fail_logged(
            fmt::format("Server returned HTTP {}; response content omitted for privacy.", status));
    }
    auto text = read_bounded_body(transfer);
    if (!text) return fail_logged(READ_FAILED);
    return std::move(*text);
}

// Uses the discarded value as the failure mark, since it differs from every value that JSON text
// can produce. A body of `null` therefore counts as a successful parse; the parser's own error is
// dropped.
Json parse_or_discarded(const std::string& text) {
    auto read = json::parse_strict(text);
    return read ? std::move(*read) : Json(Json::value_t::discarded);
}

// With `as_profile` the answer must fit Profile and is written again from that struct, so the page
// gets what to_json produces. Otherwise the server's JSON is handed on as it came, whatever its
// shape.
expected<Json, std::string> profile_call(const char* command, const std::string& path, const Json& request,
                                         const OptionalText& auth_token, bool as_profile) {
    log::info(TARGET, "{} called; authenticated={}", command, auth_token.has_value());
    const std::string body = request.dump();
    if (as_profile) {
        auto profile = make_profile_request(path, "POST", body, auth_token);
        if (!profile) return unexpected(profile.error());
        return to_json(*profile);
    }
    return make_api_request(path, "POST", body, auth_token);
}

// A client with the HTTP client's defaults and a 30 s bound on the whole exchange.
expected<std::shared_ptr<http::Client>, std::string> reachability_client() {
    http::ClientOptions options;
    options.overall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(COMPANION_TIMEOUT);
    return http::Client::create(options);
}

// GET of `url`: the status line of any answer, or the HTTP client's description of the failure.
expected<std::string, std::string> probe(const std::string& url, const OptionalText& auth_token) {
    auto client = reachability_client();
    if (!client) return unexpected(client.error());
    http::Request request;
    request.url = url;
    if (auth_token) request.headers.emplace_back("Authorization", "Bearer " + *auth_token);
    http::Transfer transfer(**client, std::move(request));
    auto head = transfer.wait_head();
    // Unlike request_text, this passes on the client's own description, which both connection
    // tests append to their error text.
    if (!head) return unexpected(head.error().detail);
    // The status is not judged: a 404 or 500 also shows that a server answered, so both tests
    // report success for it.
    return http::status_line(static_cast<int>(head->status));
}

}  // namespace

Json to_json(const Profile& p) { return fields::to_json(p); }

// Gives nullopt when the JSON does not fit Profile. The reason is dropped, and
// make_profile_request answers with its fixed format text.
std::optional<Profile> profile_from_json(const Json& v) {
    auto profile = fields::read<Profile>(v, {"struct Profile", false});
    if (!profile) return std::nullopt;
    return std::move(*profile);
}

std::string get_server_address() {
    log::info(TARGET, "Using hardcoded server URL: {}", SERVER_ADDRESS);
    return SERVER_ADDRESS;
}

expected<Json, std::string> make_api_request(const std::string& path, const std::string& method,
                                             const OptionalText& body, const OptionalText& token) {
    auto text = request_text(path, method, body, token);
    if (!text) return unexpected(text.error());
    Json value = parse_or_discarded(*text);
    if (value.is_discarded()) return fail_logged(BAD_FORMAT);
    return value;
}

expected<Profile, std::string> make_profile_request(const std::string& path, const std::string& method,
                                                    const OptionalText& body, const OptionalText& token) {
    auto value = make_api_request(path, method, body, token);
    // Already logged further down where fail_logged was used, so it is passed up without a second
    // log line.
    if (!value) return unexpected(std::move(value).error());
    auto profile = profile_from_json(*value);
    // Same text as for a body that is not JSON, so a caller cannot tell the two cases apart.
    if (!profile) return fail_logged(BAD_FORMAT);
    return std::move(*profile);
}

expected<Json, std::string> api_get_profile(const std::string& email, const OptionalText& auth_token) {
    Json request = Json::object();
    request["email"] = email;
    return profile_call("api_get_profile", "/get-profile", request, auth_token, true);
}

expected<Json, std::string> api_save_profile(const std::string& id, const std::string& email,
                                             const OptionalText& auth_token) {
    Json request = Json::object();
    request["id"] = id;
    request["email"] = email;
    return profile_call("api_save_profile", "/save-profile", request, auth_token, false);
}

expected<Json, std::string> api_update_profile(const std::string& email, const std::string& company,
                                               const std::string& position, const OptionalText& auth_token) {
    Json request = Json::object();
    request["email"] = email;
    request["company"] = company;
    request["position"] = position;
    return profile_call("api_update_profile", "/update-profile", request, auth_token, false);
}

expected<std::string, std::string> test_backend_connection(const OptionalText& auth_token) {
    log::debug(TARGET, "Testing backend connection...");
    const std::string base = get_server_address();
    log::debug(TARGET, "Testing connection to: {}", base);
    auto status = probe(base + "/docs", auth_token);
    if (!status) {
        const std::string text = "Failed to connect to backend: " + status.error();
        log::debug(TARGET, "{}", text);
        return unexpected(text);
    }
    log::debug(TARGET, "Backend responded with status: {}", *status);
    return "Backend is reachable. Status: " + *status;
}

// Sends no token, logs a failure as an error rather than at debug level, and on success names the
// base address without the "/docs" path it probed.
expected<std::string, std::string> debug_backend_connection() {
    log::debug(TARGET, "=== DEBUG: Testing backend connection ===");
    const std::string base = get_server_address();
    log::debug(TARGET, "✓ Server URL from store: {}", base);
    const std::string url = base + "/docs";
    log::debug(TARGET, "Testing connection to: {}", url);
    auto status = probe(url, std::nullopt);
    if (!status) {
        log::error(TARGET, "✗ Backend connection failed: {}", status.error());
        return unexpected("Backend connection failed: " + status.error());
    }
    log::debug(TARGET, "✓ Backend responded with status: {}", *status);
    return fmt::format("Backend connection successful! Status: {}, URL: {}", *status, base);
}

// The arg entries are listed in the order of the lambda's parameters. Several are plain strings,
// so swapping two, such as "id" and "email", would still compile but send each value under the
// other's key.
void register_companion_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    t.add(
        "api_get_profile", Exec::Task,
        [](std::string email, OptionalText auth_token) { return api_get_profile(email, auth_token); },
        arg<std::string>("email"), arg<OptionalText>("authToken"));
    t.add(
        "api_save_profile", Exec::Task,
        [](std::string id, std::string email, OptionalText auth_token) {
            return api_save_profile(id, email, auth_token);
        },
        arg<std::string>("id"), arg<std::string>("email"), arg<OptionalText>("authToken"));
    t.add(
        "api_update_profile", Exec::Task,
        [](std::string email, std::string company, std::string position, OptionalText auth_token) {
            return api_update_profile(email, company, position, auth_token);
        },
        arg<std::string>("email"), arg<std::string>("company"), arg<std::string>("position"),
        arg<OptionalText>("authToken"));
    t.add(
        "test_backend_connection", Exec::Task,
        [](OptionalText auth_token) { return test_backend_connection(auth_token); },
        arg<OptionalText>("authToken"));
    t.add("debug_backend_connection", Exec::Task, [] { return debug_backend_connection(); });
}

}  // namespace qv::api
