#include "util/json.hpp"

#include <fmt/format.h>

#include "util/cut.hpp"
#include "util/store_object.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <set>

namespace qv::json {

namespace {

struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

// How many arrays and objects a value read from outside may hold one inside the other: no code
// that walks a value it has read (writing, copying, comparing it) can then run out of stack.
constexpr int MAX_DEPTH = 256;

std::string too_deep() { return fmt::format("JSON nested deeper than {} levels", MAX_DEPTH); }

// The library's reason without its "[json.exception.parse_error.101] " tag, with the bytes it
// stopped at cut short: for an unterminated string they are the rest of the input.
std::string parse_error_text(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    std::string out;
    constexpr std::string_view LAST_READ = "; last read: '";
    if (auto at = what.find(LAST_READ); at != std::string_view::npos) {
        std::string_view token = what.substr(at + LAST_READ.size());
        if (!token.empty() && token.back() == '\'') token.remove_suffix(1);
        out = std::string(what.substr(0, at + LAST_READ.size())) + qv::text::cut(token) + "'";
    } else {
        out = qv::text::cut(what, 4 * qv::text::QUOTED_VALUE_BYTES);
    }
    // The reader quotes the bytes it stopped at, which need not be UTF-8: the message must stay
    // writable as a JSON string.
    return qv::text::lossy_utf8(out);
}

// The key sets of the objects a parse is inside, innermost last; refuses nesting past MAX_DEPTH.
class OpenObjects {
public:
    // Follows one parser event (`depth` counts the arrays and objects around the one that starts);
    // for a key its object has had already, answers that key.
    std::optional<std::string> repeated_key(int depth, Json::parse_event_t event, const Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (depth >= MAX_DEPTH) throw TooDeep{};
                sets_.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= MAX_DEPTH) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                if (!sets_.empty()) sets_.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!sets_.empty() && !sets_.back().insert(key).second) return key;
                break;
            }
            default:
                break;
        }
        return std::nullopt;
    }
    std::size_t depth() const { return sets_.size(); }

private:
    std::vector<std::set<std::string>> sets_;
};

}  // namespace

expected<Json, std::string> parse_strict(std::string_view text) {
    OpenObjects open_objects;
    auto check = [&open_objects](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        if (auto key = open_objects.repeated_key(depth, event, parsed)) throw DuplicateKey{*key};
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true);
    } catch (const DuplicateKey& dup) {
        return unexpected(duplicate_field(qv::text::cut(dup.key)));
    } catch (const TooDeep&) {
        return unexpected(too_deep());
    } catch (const Json::exception& e) {
        return unexpected(parse_error_text(e.what()));
    }
}

expected<StoreObject, std::string> parse_store_object(std::string_view text) {
    StoreObject out;
    OpenObjects open_objects;
    std::string entry;  // the top-level key whose value is being read
    auto note = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        auto repeated = open_objects.repeated_key(depth, event, parsed);
        if (event == Json::parse_event_t::key && open_objects.depth() == 1) entry = parsed.get<std::string>();
        if (repeated) out.damaged.emplace(entry, duplicate_field(qv::text::cut(*repeated)));
        return true;
    };
    Json parsed;
    try {
        parsed = Json::parse(text.begin(), text.end(), note, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        return unexpected(too_deep());
    }
    if (parsed.is_discarded()) return unexpected(std::string("the file is not valid JSON"));
    if (!parsed.is_object()) return unexpected(std::string("the file does not hold a JSON object"));
    out.value = std::move(parsed);
    return out;
}

std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json f32(float value) {
    if (!std::isfinite(value)) return Json(static_cast<double>(value));  // written as null
    // The shortest decimal that reads back as this float, stored as the double nearest to it:
    // the double writer then prints exactly that decimal.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    *res.ptr = '\0';
    return Json(std::strtod(buf, nullptr));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float: {
            std::string s = v.dump();
            return fmt::format("floating point `{}`", s);
        }
        case Json::value_t::string:
            return fmt::format("string {}", dump(Json(qv::text::cut(v.get_ref<const std::string&>()))));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

expected<RecordReader, std::string> RecordReader::open(const Json& value, std::vector<std::string> fields,
                                                       std::string expected_name) {
    if (value.is_array()) {
        if (value.size() > fields.size())
            return unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                          expected_name, fields.size()));
    } else if (!value.is_object()) {
        return unexpected(invalid_type(value, expected_name));
    }
    return RecordReader(&value, std::move(fields));
}

const Json* RecordReader::find(std::string_view field) const {
    if (value_->is_object()) {
        auto it = value_->find(std::string(field));
        return it == value_->end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < fields_.size() && i < value_->size(); ++i)
        if (fields_[i] == field) return &(*value_)[i];
    return nullptr;
}

}  // namespace qv::json
