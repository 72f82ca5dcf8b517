/*
 * Pairs the program with a server over HTTPS and holds the rules that decide whether an address, a
 * time, an answer or a connection is acceptable. start_pairing checks the typed address, posts a
 * fresh secret and remembers the pending pairing; poll_pairing sends that secret back until the
 * server authorizes, then replaces the pending pairing with a connection. Both check the whole
 * answer before they change the connector's memory, so a failed call leaves it as it was. Access
 * to that memory goes through a Guard that lives until the function returns, network exchange
 * included.
 */
#include "crm_connector/connector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "database/repositories/common.hpp"
#include "database/repositories/crm_publication.hpp"
#include "util/http.hpp"
#include "util/unicode.hpp"

namespace qv::crm_connector {
namespace {

namespace repo = database::repositories::crm_publication;

constexpr const char* ENTER_VALID = "Enter a valid HTTPS Talvoric address.";
constexpr const char* ORIGIN_ONLY = "Use the HTTPS Talvoric origin only, without credentials, path or query.";
constexpr const char* NO_CONNECTION = "Reconnect Talvoric. Credentials are kept only until app restart.";
constexpr const char* EXPIRED = "Talvoric access expired. Reconnect and review the destination before retrying.";
constexpr const char* BAD_DEVICE = "Device name must contain 1–100 characters.";
constexpr const char* NO_CONTACT = "Could not contact Talvoric. Check the address and network.";
// Said after NO_CONTACT when the refusal was the server's certificate: the address answered.
constexpr const char* UNTRUSTED_CERTIFICATE =
    "Its certificate is not trusted by this system; install the certificate authority that issued it.";
constexpr const char* NOT_ACCEPTED = "Talvoric did not accept pairing. Check the address and try again.";
constexpr const char* BAD_VERIFICATION_URL = "Invalid verification URL.";
constexpr const char* UNEXPECTED_DESTINATION = "Talvoric returned an unexpected verification destination.";
constexpr const char* BAD_PAIRING = "Invalid pairing expiration or identity.";
constexpr const char* START_NEW = "Start a new pairing request.";
constexpr const char* PAIRING_EXPIRED = "Pairing expired. Start again.";
constexpr const char* NO_POLL_ANSWER = "Could not check pairing. Try again.";
constexpr const char* POLL_REFUSED = "Pairing is unavailable or expired. Start again.";
constexpr const char* NOT_AUTHORIZED = "Pairing was not authorized.";

constexpr std::chrono::seconds REQUEST_LIMIT{30};
// The two windows limit what the server may grant: a pairing that expires later than the first is
// refused, while access that lasts longer than the second is shortened to it.
constexpr std::chrono::minutes PAIRING_WINDOW{30};
constexpr std::chrono::hours ACCESS_WINDOW{12};

// Rebuilds the origin from host and port so that two addresses can be compared as text: port 443
// written out and no port give the same result, while 8443 is kept. The scheme is always written
// as https, so callers check the real one themselves.
std::string origin_of(const http::Url& url) {
    std::string out = "https://" + url.host;
    if (url.port && *url.port != 443) out += ":" + std::to_string(*url.port);
    return out;
}

std::string hex_of(const std::string& uuid) {
    std::string out;
    for (char c : uuid)
        if (c != '-') out += c;
    return out;
}

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Checks the 8-4-4-4-12 layout: dashes at exactly these four positions and hex digits at the other
// 32.
bool hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Posts `body` to origin + "/api/meetings/connect" without any authentication header.
struct Exchange {
    // Declared before the transfer, so it is destroyed after it: members go in reverse order, and
    // the transfer was built on this client.
    std::shared_ptr<http::Client> client;
    std::unique_ptr<http::Transfer> transfer;
};
// Builds a new client for each exchange and returns before the answer has been looked at; the
// caller then takes the status with wait_head and the body with bounded_json, in that order.
expected<Exchange, std::string> post_connect(const CrmConnectorState& state, const std::string& origin,
                                             const Json& body) {
    auto c = client(state);
    if (!c) return unexpected(c.error());
    http::Request request;
    request.method = "POST";
    request.url = origin + "/api/meetings/connect";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dump(body);
    Exchange e{*c, nullptr};
    e.transfer = std::make_unique<http::Transfer>(**c, std::move(request));
    return e;
}

// A member that may be missing or null; false when it has another type than text.
bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
    // A missing or null member leaves `out` untouched and counts as success, so the caller decides
    // whether the value was required.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string BoundedFailure::text() const {
    switch (kind) {
        case Kind::Oversized: return OVERSIZED;
        case Kind::Interrupted: return INTERRUPTED;
        case Kind::Invalid: break;
    }
    return INVALID_RESPONSE;
}

// Refuses anything beyond scheme, host and port instead of dropping it, so a pasted page address
// gives an error and not a silently shortened origin. The result has no trailing slash, which
// post_connect relies on when it appends its path.
expected<std::string, std::string> safe_origin(std::string_view address) {
    auto url = http::parse_web_url(address);
    if (!url) return Fail(ENTER_VALID);
    if (url->scheme != "https" || url->host.empty() || !url->user.empty() || !url->password.empty() ||
        url->query || url->fragment || url->path != "/")
        return Fail(ORIGIN_ONLY);
    return origin_of(*url);
}

expected<TimePoint, std::string> parsed_time(std::string_view text) {
    // An offset must be written: "Z" (either case) or ±HH:MM at the end, after a date and a time.
    bool offset = false;
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) offset = true;
    if (text.size() >= 6) {
        auto tail = text.substr(text.size() - 6);
        offset = offset || ((tail[0] == '+' || tail[0] == '-') && std::isdigit((unsigned char)tail[1]) &&
                            std::isdigit((unsigned char)tail[2]) && tail[3] == ':' &&
                            std::isdigit((unsigned char)tail[4]) && std::isdigit((unsigned char)tail[5]));
    }
    // The shortest accepted form, YYYY-MM-DDTHH:MM:SSZ, has 20 characters. The length test stands
    // before text[10], so a short text is refused before that index is read. These tests cover the
    // shape only; the parser below judges the values.
    if (!offset || text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return Fail(INVALID_TIMESTAMP);
    auto t = timefmt::parse_timestamp(text);
    if (!t) return Fail(INVALID_TIMESTAMP);
    return *t;
}

std::string rfc3339(TimePoint t) { return timefmt::db_stamp(t); }

// The pointer leads into the caller's optional, so it holds only while that connection is neither
// reset nor replaced; keep the Guard for as long as it is used. The moment of expiry itself counts
// as expired, and an expired connection is reported but not removed.
expected<const SecretConnection*, std::string> active_connection(const std::optional<SecretConnection>& c,
                                                                 TimePoint now) {
    if (!c) return Fail(NO_CONNECTION);
    auto expiry = parsed_time(c->expires_at);
    if (!expiry) return Fail(expiry.error());
    if (now < *expiry) return &*c;
    return Fail(EXPIRED);
}

Destination destination(const ConnectionInfo& info, const std::string& source_id) {
    return {info.base_url, info.workspace_id, info.user_id, source_id};
}

// Drops the database's own message, so callers see one fixed text whatever went wrong in storage.
std::string db_error(const database::DbError&) { return STORAGE_UNAVAILABLE; }

expected<std::string, std::string> source_id(database::Pool& pool) {
    // A new id is offered on each call, but the one to use is the repository's answer, which need
    // not be the one offered.
    auto id = repo::source_id(pool, database::repositories::new_uuid_v4());
    if (!id) return Fail(db_error(id.error()));
    return std::move(*id);
}

expected<std::shared_ptr<http::Client>, std::string> client(const CrmConnectorState& state) {
    http::ClientOptions options;
    // With redirects off, a 3xx answer reaches the callers as it is and falls to their 200–299
    // check, so the secret in the request body is not sent on to another address.
    options.redirects = http::Redirects::None;
    options.overall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_LIMIT);
    options.https_only = true;
    options.ca_file = state.options().ca_file;
    auto c = http::Client::create(options);
    if (!c) return Fail(CANNOT_INITIALIZE);
    return std::move(*c);
}

expected<Json, BoundedFailure> bounded_json(http::Transfer& transfer, std::size_t limit) {
    std::string body;
    std::string chunk;
    http::TransferError error;
    for (;;) {
        chunk.clear();
        auto item = transfer.next(chunk, error);
        if (item == http::Transfer::Item::End) break;
        if (item == http::Transfer::Item::Error) return unexpected(BoundedFailure{BoundedFailure::Kind::Interrupted});
        // Tested before appending, so `body` never grows past the limit. With 65,536 allowed and
        // 65,000 held, a chunk of 536 bytes still fits and one of 537 ends the read as Oversized.
        if (body.size() + chunk.size() > limit) return unexpected(BoundedFailure{BoundedFailure::Kind::Oversized});
        body += chunk;
    }
    auto value = json::parse_strict(body);
    if (!value) return unexpected(BoundedFailure{BoundedFailure::Kind::Invalid});
    return std::move(*value);
}

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Counts lead bytes only: a character of up to three bytes is one UTF-16 unit, and a
        // four-byte one (lead byte 0xF0 or above) is a surrogate pair. "a", "é" and an emoji, 7
        // bytes together, give 1 + 1 + 2 = 4.
        if (unicode::is_continuation_byte(static_cast<char>(c))) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

std::size_t scalar_count(std::string_view text) { return unicode::character_count(text); }

bool is_blank(std::string_view text) { return unicode::trim_unicode(text).empty(); }

// The length selects the form: 32 bare digits, 38 for 36 plus two braces, 45 for the
// nine-character prefix plus 36. Other lengths fail in hyphenated, and so does a prefix in
// capitals.
bool is_uuid(std::string_view s) {
    if (s.size() == 32) return is_hex(s);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
    if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") return hyphenated(s.substr(9));
    return hyphenated(s);
}

// Checks both inputs before taking the guard or touching storage, then makes one exchange with the
// server. An existing connection stays in use, since only a later authorized poll replaces it.
expected<Json, std::string> start_pairing(CrmConnectorState& state, database::Pool& pool,
                                          const std::string& base_url, const std::string& device_name) {
    auto origin = safe_origin(base_url);
    if (!origin) return Fail(origin.error());
    if (is_blank(device_name) || scalar_count(device_name) > 100) return Fail(BAD_DEVICE);

    CrmConnectorState::Guard guard(state);
    auto source = source_id(pool);
    if (!source) return Fail(source.error());
    // Two UUIDs without dashes give 64 hex digits. The server receives this value now and again
    // with each poll, which ties the polls to this start.
    const std::string poll_secret = hex_of(database::repositories::new_uuid_v4()) +
                                    hex_of(database::repositories::new_uuid_v4());
    Json body = Json::object();  // members in ascending order of their names
    body["action"] = "start";
    body["deviceName"] = device_name;
    body["pollSecret"] = poll_secret;
    body["sourceId"] = *source;
    auto exchange = post_connect(state, *origin, body);
    if (!exchange) return Fail(exchange.error());
    auto head = exchange->transfer->wait_head();
    if (!head)
        return Fail(head.error().untrusted_certificate ? std::string(NO_CONTACT) + " " + UNTRUSTED_CERTIFICATE
                                                       : std::string(NO_CONTACT));
    if (head->status < 200 || head->status > 299) return Fail(NOT_ACCEPTED);
    auto answer = bounded_json(*exchange->transfer, PAIRING_ANSWER_LIMIT);
    if (!answer) return Fail(answer.error().text());

    // PairingStart: four texts required, other members ignored.
    if (!answer->is_object()) return Fail(INVALID_RESPONSE);
    // Values are stored at the index of their key and unpacked by position below, so the key list
    // and the structured binding must keep the same order.
    std::array<std::string, 4> fields;
    const std::array<const char*, 4> keys = {"pairingId", "userCode", "verificationUrl", "expiresAt"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto it = answer->find(keys[i]);
        if (it == answer->end() || !it->is_string()) return Fail(INVALID_RESPONSE);
        fields[i] = it->get<std::string>();
    }
    const auto& [pairing_id, user_code, verification_url, expires_text] = fields;

    auto verification = http::parse_web_url(verification_url);
    if (!verification) return Fail(BAD_VERIFICATION_URL);
    // The page may have its own path and query but must be on the origin the user typed. origin_of
    // leaves out scheme and credentials, hence the separate checks.
    if (verification->scheme != "https" || origin_of(*verification) != *origin || !verification->user.empty() ||
        !verification->password.empty())
        return Fail(UNEXPECTED_DESTINATION);
    auto expires = parsed_time(expires_text);
    if (!expires) return Fail(expires.error());
    const TimePoint now = state.now();
    // The expiry must lie ahead, by 30 minutes at most: at 10:00, 10:30 is accepted and 10:31
    // refused. The two size limits count bytes.
    if (!(now < *expires) || *expires > now + PAIRING_WINDOW || pairing_id.size() > 200 || user_code.size() > 100)
        return Fail(BAD_PAIRING);

    // Written only after the last check, so a failed start keeps an earlier pending pairing, and a
    // successful one replaces it. The origin is stored too, so polling goes to the server that
    // issued the pairing.
    guard.memory().pending_pairing = PendingPairing{pairing_id, *origin, poll_secret, *expires};
    return std::move(*answer);
}

// Asks the server once per call; repeating is up to the caller. Failures and "pending" leave the
// pending pairing in place, so the same id can be polled again until it expires.
expected<Json, std::string> poll_pairing(CrmConnectorState& state, const std::string& pairing_id) {
    CrmConnectorState::Guard guard(state);
    auto& memory = guard.memory();
    if (!memory.pending_pairing) return Fail(START_NEW);
    const PendingPairing pending = *memory.pending_pairing;
    if (pairing_id != pending.pairing_id || !(pending.expires_at > state.now())) return Fail(PAIRING_EXPIRED);

    Json body = Json::object();
    body["action"] = "poll";
    body["pairingId"] = pending.pairing_id;
    body["pollSecret"] = pending.poll_secret;
    auto exchange = post_connect(state, pending.origin, body);
    if (!exchange) return Fail(exchange.error());
    auto head = exchange->transfer->wait_head();
    if (!head) return Fail(NO_POLL_ANSWER);
    if (head->status < 200 || head->status > 299) return Fail(POLL_REFUSED);
    auto answer = bounded_json(*exchange->transfer, PAIRING_ANSWER_LIMIT);
    if (!answer) return Fail(answer.error().text());

    // PollResponse: `status` required; the others may be missing or null.
    if (!answer->is_object()) return Fail(INVALID_RESPONSE);
    auto status_it = answer->find("status");
    if (status_it == answer->end() || !status_it->is_string()) return Fail(INVALID_RESPONSE);
    std::optional<std::string> token, workspace, user, expires_text;
    // Types are checked before the status is read, so even a "pending" answer is refused when,
    // say, its accessToken is a number.
    if (!optional_text(*answer, "accessToken", token) || !optional_text(*answer, "workspaceId", workspace) ||
        !optional_text(*answer, "userId", user) || !optional_text(*answer, "expiresAt", expires_text))
        return Fail(INVALID_RESPONSE);

    const std::string poll_status = status_it->get<std::string>();
    if (poll_status == "pending") {
        Json result = Json::object();
        result["status"] = "pending";
        result["connection"] = nullptr;
        return result;
    }
    if (poll_status != "authorized") return Fail(NOT_AUTHORIZED);
    // From here the members that were optional are required. Each is tested for presence before it
    // is dereferenced, and the lengths are in bytes.
    if (!workspace) return Fail("Missing workspace identity.");
    if (!is_uuid(*workspace)) return Fail("Invalid workspace identity.");
    if (!user) return Fail("Missing user identity.");
    if (!token) return Fail("Missing access credential.");
    if (user->empty() || user->size() > 200 || token->size() < 16 || token->size() > 4096)
        return Fail("Invalid authorization response.");
    if (!expires_text) return Fail("Missing access expiration.");
    auto expires = parsed_time(*expires_text);
    if (!expires) return Fail(expires.error());
    const TimePoint now = state.now();
    // The earlier of the two times wins: a server that grants 24 hours gets 12, one that grants a
    // single hour keeps it. This shortened time is what gets stored and what active_connection
    // later compares with the clock.
    const TimePoint effective = std::min(*expires, now + ACCESS_WINDOW);
    if (!(effective > now)) return Fail("Authorization already expired. Reconnect.");

    // The new connection comes with a clean slate: the used pairing cannot be polled again, and
    // reviews made before this authorization are dropped so that none carries over to a different
    // workspace or user.
    memory.connection = SecretConnection{pending.origin, *workspace, *user, rfc3339(effective), *token};
    memory.pending_pairing.reset();
    memory.reviews.clear();
    Json result = Json::object();
    result["status"] = "authorized";
    result["connection"] = to_json(memory.connection->info());
    return result;
}

// Answers from memory and storage without contacting the server. A missing, expired or unreadable
// connection is not an error here: its reason is dropped and `connected` is false. Only a failure
// to get the source id fails the call.
expected<Json, std::string> status(CrmConnectorState& state, database::Pool& pool) {
    CrmConnectorState::Guard guard(state);
    auto live = active_connection(guard.memory().connection, state.now());
    auto source = source_id(pool);
    if (!source) return Fail(source.error());
    Json result = Json::object();
    result["connected"] = live.has_value();
    result["sourceId"] = *source;
    result["connection"] = live ? to_json((*live)->info()) : Json(nullptr);
    return result;
}

// Forgets the connection, the pending pairing and the reviews in this process. It sends nothing to
// the server and takes no database, so stored records stay as they are; calling it when nothing is
// connected does no harm.
void disconnect(CrmConnectorState& state) {
    CrmConnectorState::Guard guard(state);
    auto& memory = guard.memory();
    memory.connection.reset();
    memory.pending_pairing.reset();
    memory.reviews.clear();
}

}  // namespace qv::crm_connector
