/*
 * Turns SQLite result columns into typed values. Each reader finds its column by name, checks the
 * storage class and returns either the value or a DbError that names the column. The required text
 * and real readers call their optional counterparts and replace NULL with an empty value, while
 * read_instant rejects NULL. Instants may be stored as text, Unix seconds or a Julian day number;
 * text goes through parse_instant, which adjusts SQLite's shorter forms before the shared
 * timestamp reader sees them.
 */
#include "database/columns.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace qv::database {
namespace {

const char* storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// The column index, or the column-not-found error.
expected<int, DbError> column(const Row& row, std::string_view name) {
    auto i = row.index_of(name);
    if (!i) return unexpected(DbError::column_not_found(std::string(name)));
    return *i;
}

DbError mismatch(std::string_view name, const char* wanted, int type) {
    return DbError::column_decode(std::string(name),
                                  fmt::format("mismatched types; the value of storage class {} "
                                              "is not compatible with {}",
                                              storage_name(type), wanted));
}

// The column's index when it holds a value of storage class `wanted` (called `wanted_name` in the
// mismatch error); none when it is NULL.
expected<std::optional<int>, DbError> typed_column(const Row& row, std::string_view name, int wanted,
                                                   const char* wanted_name) {
    auto i = column(row, name);
    if (!i) return unexpected(i.error());
    const int type = row.type(*i);
    // NULL is tested first so that it fits every wanted class; the callers choose between an empty
    // value and none.
    if (type == SQLITE_NULL) return std::optional<int>();
    // No conversion between classes is attempted: an INTEGER 3 read as REAL is an error, not 3.0.
    if (type != wanted) return unexpected(mismatch(name, wanted_name, type));
    return std::optional<int>(*i);
}

bool digit_at(std::string_view s, std::size_t i) {
    // The cast keeps a byte above 127 from reaching isdigit as a negative int, which is undefined.
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

}  // namespace

expected<Instant, std::string> parse_instant(std::string_view text) {
    // Bring SQLite's shorter forms to one the toolkit reader takes: seconds added after HH:MM, and a
    // T without any offset read as the space form (UTC).
    std::string s(text);
    // The size test must come first because positions 10 and 13 are read unchecked. Text that does
    // not fit this shape goes to the reader unchanged.
    const bool has_date_time =
        s.size() >= 16 && (s[10] == ' ' || s[10] == 'T' || s[10] == 't') && s[13] == ':';
    if (has_date_time) {
        // For example 2024-05-01T09:30 becomes 2024-05-01T09:30:00, and 2024-05-01 09:30Z becomes
        // 2024-05-01 09:30:00Z, since inserting at 16 lands ahead of any offset.
        if (!(s.size() > 16 && s[16] == ':') && digit_at(s, 14) && digit_at(s, 15)) s.insert(16, ":00");
        // The search starts after the seconds, at 19, so that the hyphens of the date are not
        // taken for an offset sign.
        const auto tail = s.find_first_of("Zz+-", 19);
        if (tail == std::string::npos) s[10] = ' ';
    }
    auto t = timefmt::parse_timestamp(s);
    if (!t) return unexpected(fmt::format("invalid datetime: {}", text));
    return *t;
}

std::string instant_text(Instant t) { return timefmt::db_stamp(t); }

expected<std::string, DbError> read_text(const Row& row, std::string_view name) {
    auto v = read_optional_text(row, name);
    if (!v) return unexpected(v.error());
    return v->value_or(std::string());
}

expected<std::optional<std::string>, DbError> read_optional_text(const Row& row, std::string_view name) {
    auto i = typed_column(row, name, SQLITE_TEXT, "TEXT");
    if (!i) return unexpected(i.error());
    if (!*i) return std::optional<std::string>();
    return std::optional<std::string>(row.text(**i));
}

expected<double, DbError> read_real(const Row& row, std::string_view name) {
    auto v = read_optional_real(row, name);
    if (!v) return unexpected(v.error());
    return v->value_or(0.0);
}

expected<std::optional<double>, DbError> read_optional_real(const Row& row, std::string_view name) {
    auto i = typed_column(row, name, SQLITE_FLOAT, "REAL");
    if (!i) return unexpected(i.error());
    if (!*i) return std::optional<double>();
    return std::optional<double>(row.real(**i));
}

expected<std::int64_t, DbError> read_integer(const Row& row, std::string_view name) {
    auto i = typed_column(row, name, SQLITE_INTEGER, "INTEGER");
    if (!i) return unexpected(i.error());
    // NULL counts as 0, and so reads as false through read_column<bool>.
    if (!*i) return std::int64_t{0};
    return row.int64(**i);
}

expected<std::optional<bool>, DbError> read_optional_flag(const Row& row, std::string_view name) {
    auto i = typed_column(row, name, SQLITE_INTEGER, "INTEGER");
    if (!i) return unexpected(i.error());
    if (!*i) return std::optional<bool>();
    const auto v = row.int64(**i);
    // Stricter than read_column<bool>, which takes any non-zero integer as true: a 2 fails here.
    if (v != 0 && v != 1) {
        return unexpected(DbError::column_decode(std::string(name), fmt::format("invalid flag value {}", v)));
    }
    return std::optional<bool>(v == 1);
}

expected<std::optional<Instant>, DbError> read_optional_instant(const Row& row, std::string_view name) {
    auto i = column(row, name);
    if (!i) return unexpected(i.error());
    switch (row.type(*i)) {
        case SQLITE_NULL:
            return std::optional<Instant>();
        case SQLITE_TEXT: {
            auto t = parse_instant(row.text(*i));
            if (!t) return unexpected(DbError::column_decode(std::string(name), t.error()));
            return std::optional<Instant>(*t);
        }
        case SQLITE_INTEGER:  // Unix seconds
            return std::optional<Instant>(Instant(std::chrono::seconds(row.int64(*i))));
        case SQLITE_FLOAT: {  // Julian day number
            // 2440587.5 is the Julian day of the Unix epoch, so 2440588.5 gives 1.0 day, or
            // 86,400,000,000 microseconds.
            const double days = row.real(*i) - 2440587.5;
            const double micros = std::round(days * 86400.0 * 1e6);
            // The limit lies just under the largest 64-bit integer, about 9.22e18; casting a
            // double beyond that range, or an infinite one, would be undefined.
            if (!std::isfinite(micros) || std::fabs(micros) > 9.2e18) {
                return unexpected(DbError::column_decode(std::string(name),
                                                         fmt::format("invalid datetime: {}", row.real(*i))));
            }
            return std::optional<Instant>(
                Instant(std::chrono::microseconds(static_cast<std::int64_t>(micros))));
        }
        default:
            return unexpected(mismatch(name, "TEXT", row.type(*i)));
    }
}

expected<Instant, DbError> read_instant(const Row& row, std::string_view name) {
    auto v = read_optional_instant(row, name);
    if (!v) return unexpected(v.error());
    // Unlike the other required readers, this one treats NULL as an error rather than as an empty
    // value.
    if (!*v) return unexpected(DbError::column_decode(std::string(name), "invalid datetime: NULL"));
    return **v;
}

}  // namespace qv::database
