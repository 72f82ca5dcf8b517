#pragma once
// The connector's shared functions (origin, connection, times, storage and client rules, the bounded
// reader of server answers), the text helpers its limits rely on, and the four pairing commands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crm_connector/state.hpp"
#include "database/error.hpp"
#include "database/pool.hpp"
#include "util/expected.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace qv::crm_connector {

inline constexpr const char* STORAGE_UNAVAILABLE = "Local publication storage is unavailable.";
inline constexpr const char* INVALID_TIMESTAMP =
    "Invalid timestamp; publication needs a valid timezone-aware timestamp.";
inline constexpr const char* CANNOT_INITIALIZE = "Cannot initialize the secure connector.";
inline constexpr const char* OVERSIZED = "Talvoric returned an oversized response.";
inline constexpr const char* INTERRUPTED = "Talvoric response was interrupted. Retry explicitly.";
inline constexpr const char* INVALID_RESPONSE = "Talvoric returned an invalid response.";
inline constexpr std::size_t PAIRING_ANSWER_LIMIT = 65'536;

using Fail = unexpected<std::string>;

// The server origin of a typed address: "https://" + ASCII host (+ ":port" unless 443).
expected<std::string, std::string> safe_origin(std::string_view address);
// The live connection, or why there is none.
expected<const SecretConnection*, std::string> active_connection(const std::optional<SecretConnection>& c,
                                                                 TimePoint now);
Destination destination(const ConnectionInfo& info, const std::string& source_id);
// An RFC 3339 date-time that carries its offset (Z or numeric).
expected<TimePoint, std::string> parsed_time(std::string_view text);
std::string db_error(const database::DbError&);
expected<std::string, std::string> source_id(database::Pool& pool);
// A new HTTPS-only client without redirects and 30 s per request.
expected<std::shared_ptr<http::Client>, std::string> client(const CrmConnectorState& state);

// Reads the rest of `transfer`'s body, refusing more than `limit` bytes, then parses it strictly.
struct BoundedFailure {
    enum class Kind { Oversized, Interrupted, Invalid } kind;
    std::string text() const;
};
expected<Json, BoundedFailure> bounded_json(http::Transfer& transfer, std::size_t limit);

// Text rules shared by the connector's limits.
std::size_t utf16_length(std::string_view text);
std::size_t scalar_count(std::string_view text);
bool is_blank(std::string_view text);
// A UUID in a standard text form: hyphenated, 32 hex digits, in braces, or "urn:uuid:" + hyphenated.
bool is_uuid(std::string_view text);
// RFC 3339 in UTC with "+00:00" and a fraction only when not zero.
std::string rfc3339(TimePoint t);

// The pairing commands.
expected<Json, std::string> start_pairing(CrmConnectorState& state, database::Pool& pool,
                                          const std::string& base_url, const std::string& device_name);
expected<Json, std::string> poll_pairing(CrmConnectorState& state, const std::string& pairing_id);
expected<Json, std::string> status(CrmConnectorState& state, database::Pool& pool);
void disconnect(CrmConnectorState& state);

}  // namespace qv::crm_connector
