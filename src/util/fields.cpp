/*
 * Builds the message that refuses an undeclared key, and rebuilds a JSON value with the object
 * keys sorted at each depth.
 */
#include "util/fields.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qv::fields {

std::string unknown_field(std::string_view name, const std::vector<std::string>& known) {
    std::string list;
    for (const auto& k : known) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", k);
    return fmt::format("unknown field `{}`, expected one of {}", name, list);
}

// Arrays keep their order and only their items are sorted inside; scalars come back as they are.
// Keys go in already sorted, so {"b":1,"a":2} lists "a" first.
Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_keys(value.at(k));
    return out;
}

}  // namespace qv::fields
