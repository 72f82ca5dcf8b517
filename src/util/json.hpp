#pragma once
// JSON for everything that leaves or enters the process.
//
// - `Json` keeps keys in insertion order, so writers emit fields in their declared order.
// - `parse_strict` is the reader for outside input (command arguments, files, peers): it refuses a
//   key that appears twice in one object, at any depth, with "duplicate field `key`".
// - `f32(x)` stores a 32-bit float so that it is written in the shortest form that round-trips for
//   a float (0.85f is written `0.85`); doubles are written in their own shortest round-trip form.
// - `RecordReader` reads a record given either as an object or as an array of its fields in
//   declared order, with the texts "missing field `name`" and "invalid type: X, expected Y".
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/expected.hpp"

namespace qv {

using Json = nlohmann::ordered_json;

namespace json {

// Parses `text` as one JSON value; refuses duplicate keys and malformed input.
expected<Json, std::string> parse_strict(std::string_view text);

// Writes `value` compactly (indent < 0) or pretty-printed with `indent` spaces.
std::string dump(const Json& value, int indent = -1);

// A JSON number holding `value` that is written in its shortest round-trip form for a float.
Json f32(float value);

// "missing field `name`", "duplicate field `name`".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// How a value is named in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: <describe(value)>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: <describe(value)>, expected <expected>".
std::string invalid_value(const Json& value, std::string_view expected);

template <class T>
struct Reader;

// Reads `value` as a T: bool, integers, float, double, std::string, Json, std::vector<U>,
// std::map<std::string, U> (an object), std::optional<U> (null reads as empty).
template <class T>
expected<T, std::string> read_as(const Json& value) {
    return Reader<T>::read(value);
}

template <>
struct Reader<Json> {
    static expected<Json, std::string> read(const Json& v) { return v; }
};

template <>
struct Reader<bool> {
    static expected<bool, std::string> read(const Json& v) {
        if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Reader<std::string> {
    static expected<std::string, std::string> read(const Json& v) {
        if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

namespace detail {
template <class T>
constexpr const char* int_name() {
    // Rows: unsigned, signed; columns: 1, 2, 4 and 8 bytes.
    constexpr const char* NAMES[2][4] = {{"u8", "u16", "u32", "u64"}, {"i8", "i16", "i32", "i64"}};
    constexpr int width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return NAMES[std::is_signed_v<T> ? 1 : 0][width];
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
    static expected<T, std::string> read(const Json& v) {
        const char* name = detail::int_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return unexpected(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return unexpected(invalid_value(v, name));
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return unexpected(invalid_value(v, name));
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return unexpected(invalid_value(v, name));
            }
            return static_cast<T>(i);
        }
        return unexpected(invalid_type(v, name));
    }
};

template <class T>
requires std::is_floating_point_v<T>
struct Reader<T> {
    static expected<T, std::string> read(const Json& v) {
        if (!v.is_number()) return unexpected(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
        return static_cast<T>(v.get<double>());
    }
};

template <class U>
struct Reader<std::optional<U>> {
    static expected<std::optional<U>, std::string> read(const Json& v) {
        if (v.is_null()) return std::optional<U>{};
        auto r = Reader<U>::read(v);
        if (!r) return unexpected(std::move(r).error());
        return std::optional<U>(std::move(*r));
    }
};

template <class U>
struct Reader<std::vector<U>> {
    static expected<std::vector<U>, std::string> read(const Json& v) {
        if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
        std::vector<U> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = Reader<U>::read(item);
            if (!r) return unexpected(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// A JSON object read as a map from its keys to values of U.
template <class U>
struct Reader<std::map<std::string, U>> {
    static expected<std::map<std::string, U>, std::string> read(const Json& v) {
        if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
        std::map<std::string, U> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Reader<U>::read(it.value());
            if (!r) return unexpected(std::move(r).error());
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    }
};

// Reads the fields of one record. The record may be a JSON object (fields by key, unknown keys
// ignored) or an array holding the fields in declared order (missing trailing elements are
// absent fields; extra elements are refused).
class RecordReader {
public:
    // `value` must outlive the reader. `fields` are the record's field names in declared order; `expected`
    // names the record in type errors ("struct Settings").
    static expected<RecordReader, std::string> open(const Json& value, std::vector<std::string> fields,
                                                    std::string expected_name = "a record");

    // The field's value, or nullptr when it is absent.
    const Json* find(std::string_view field) const;

    // The reader keeps a pointer to `value`: a temporary would leave it dangling.
    static expected<RecordReader, std::string> open(Json&& value, std::vector<std::string> fields,
                                                    std::string expected_name = "a record") = delete;

    // A required field: "missing field `name`" when absent. A field absent but declared
    // std::optional reads as empty (null reads as empty too).
    template <class T>
    expected<T, std::string> get(std::string_view field) const {
        const Json* v = find(field);
        if (!v) {
            if constexpr (is_optional<T>::value)
                return T{};
            else
                return unexpected(missing_field(field));
        }
        return Reader<T>::read(*v);
    }

    // A field with a default used when it is absent (null is read as a value of T).
    template <class T>
    expected<T, std::string> get_or(std::string_view field, T fallback) const {
        const Json* v = find(field);
        if (!v) return fallback;
        return Reader<T>::read(*v);
    }

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class U>
    struct is_optional<std::optional<U>> : std::true_type {};

    RecordReader(const Json* value, std::vector<std::string> fields)
        : value_(value), fields_(std::move(fields)) {}
    const Json* value_;
    std::vector<std::string> fields_;
};

}  // namespace json
}  // namespace qv
