#pragma once
// Reading a key-value store file so that one damaged entry does not hide the others.
#include <map>
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::json {

// A key-value store file's top-level object, read so that one damaged entry does not hide the
// others: a key repeated inside an entry's value (or the entry's own key, repeated) is noted for
// that entry as "duplicate field `key`" (the first one found), and the last of the repeats is kept.
// Malformed input and a value other than an object are refused.
struct StoreObject {
    Json value = Json::object();
    std::map<std::string, std::string> damaged;  // top-level key -> the duplicate's text
};
expected<StoreObject, std::string> parse_store_object(std::string_view text);

}  // namespace qv::json
