#pragma once
// The client of the local companion server on 127.0.0.1:5167: its base address, one JSON request
// with failure texts that never repeat what the server sent (nor the URL, the token or the network
// error), the profile commands over it and two reachability checks of "/docs".
#include <chrono>
#include <optional>
#include <string>

#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::api {

using OptionalText = std::optional<std::string>;

// The user's profile as the server keeps it.
struct Profile {
    std::string id;
    std::optional<std::string> name;
    std::string email;
    std::optional<std::string> company;
    std::optional<std::string> position;
    std::string created_at;
    std::string updated_at;

    QV_FIELDS(Profile, QV_FIELD(id), QV_FIELD(name), QV_FIELD(email), QV_FIELD(company), QV_FIELD(position),
              QV_FIELD(created_at), QV_FIELD(updated_at))
};

// Members in the order above, absent ones as null.
Json to_json(const Profile& profile);
// Requires `id`, `email`, `created_at` and `updated_at` as texts; the three others may be missing
// or null; unknown members are ignored.
std::optional<Profile> profile_from_json(const Json& value);

inline constexpr std::chrono::seconds COMPANION_TIMEOUT{30};

// "http://127.0.0.1:5167"; logs it at each call.
std::string get_server_address();

// Sends `body` unchanged with Content-Type application/json to the base address followed by
// `path` (GET, POST, PUT or DELETE, any letter case), a bearer header when `token` is given (an
// empty one too), 30 s for the whole exchange and no redirect followed. Answers the decoded JSON
// of a 2xx answer of at most 1 MiB.
expected<Json, std::string> make_api_request(const std::string& path, const std::string& method,
                                             const OptionalText& body, const OptionalText& token);
// The same, decoded as a Profile.
expected<Profile, std::string> make_profile_request(const std::string& path, const std::string& method,
                                                    const OptionalText& body, const OptionalText& token);

expected<Json, std::string> api_get_profile(const std::string& email, const OptionalText& auth_token);
expected<Json, std::string> api_save_profile(const std::string& id, const std::string& email,
                                             const OptionalText& auth_token);
expected<Json, std::string> api_update_profile(const std::string& email, const std::string& company,
                                               const std::string& position, const OptionalText& auth_token);

// GET "/docs": any answer counts as reachable. Redirects are followed (to https only) and the
// exchange is bounded by 30 s.
expected<std::string, std::string> test_backend_connection(const OptionalText& auth_token);
expected<std::string, std::string> debug_backend_connection();

}  // namespace qv::api

namespace qv::shell {
class CommandTable;
}

namespace qv::api {
void register_companion_commands(shell::CommandTable& table);
}  // namespace qv::api
