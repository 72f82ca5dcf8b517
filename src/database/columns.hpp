#pragma once
// Reading the columns of a result row by name into the value kinds of the row models. A NULL in a
// non-optional column reads as the kind's empty value; a value of another storage class is a
// decoding error that names the column; a missing column is a column-not-found error.
#include <optional>
#include <string>
#include <string_view>

#include "database/error.hpp"
#include "database/sqlite.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/time.hpp"

namespace qv::database {

// A UTC instant as the database stores it.
using Instant = timefmt::TimePoint;

expected<std::string, DbError> read_text(const Row& row, std::string_view column);
expected<std::optional<std::string>, DbError> read_optional_text(const Row& row, std::string_view column);
expected<double, DbError> read_real(const Row& row, std::string_view column);
expected<std::optional<double>, DbError> read_optional_real(const Row& row, std::string_view column);
expected<std::int64_t, DbError> read_integer(const Row& row, std::string_view column);
expected<std::optional<bool>, DbError> read_optional_flag(const Row& row, std::string_view column);
expected<Instant, DbError> read_instant(const Row& row, std::string_view column);
expected<std::optional<Instant>, DbError> read_optional_instant(const Row& row, std::string_view column);

// The reader of a member type: text, real, integer, a flag stored as an integer (0 is false), an
// instant, and each of them optional.
template <class M>
expected<M, DbError> read_column(const Row& row, std::string_view column) {
    if constexpr (std::is_same_v<M, std::string>)
        return read_text(row, column);
    else if constexpr (std::is_same_v<M, std::optional<std::string>>)
        return read_optional_text(row, column);
    else if constexpr (std::is_same_v<M, double>)
        return read_real(row, column);
    else if constexpr (std::is_same_v<M, std::optional<double>>)
        return read_optional_real(row, column);
    else if constexpr (std::is_same_v<M, std::int64_t>)
        return read_integer(row, column);
    else if constexpr (std::is_same_v<M, bool>) {
        auto v = read_integer(row, column);
        if (!v) return unexpected(v.error());
        return *v != 0;
    } else if constexpr (std::is_same_v<M, std::optional<bool>>)
        return read_optional_flag(row, column);
    else if constexpr (std::is_same_v<M, Instant>)
        return read_instant(row, column);
    else
        return read_optional_instant(row, column);
}

// A row model read from its row: every field its record declares (util/fields.hpp) from the column
// named by the field's key, by the reader of the member's type. A query may select its columns in any
// order and more than the record reads; the first field that cannot be read fails the row with the
// error of its column.
template <class T>
expected<T, DbError> read_row(const Row& row) {
    T record{};
    std::optional<DbError> error;
    fields::each_field<T>([&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (f.unselected_ok && !row.index_of(f.key)) return true;
        auto v = read_column<M>(row, f.key);
        if (!v) {
            error = std::move(v).error();
            return false;
        }
        record.*f.member = std::move(*v);
        return true;
    });
    if (error) return unexpected(std::move(*error));
    return record;
}

// Reads text in RFC 3339 form (offset or Z) or one of SQLite's own forms (YYYY-MM-DD HH:MM[:SS[.f]],
// with a space or T, optionally followed by Z or an offset; no offset means UTC).
expected<Instant, std::string> parse_instant(std::string_view text);

// The text the program binds for an instant: RFC 3339 in UTC with "+00:00" and a fraction only when
// it is not zero.
std::string instant_text(Instant t);

// The JSON form of an instant field: its instant_text.
struct InstantText {
    static Json write(Instant t) { return instant_text(t); }
    static expected<Instant, std::string> read(const Json& v) {
        auto text = json::read_as<std::string>(v);
        if (!text) return unexpected(std::move(text).error());
        return parse_instant(*text);
    }
};

}  // namespace qv::database
