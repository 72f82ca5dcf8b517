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

// Reads text in RFC 3339 form (offset or Z) or one of SQLite's own forms (YYYY-MM-DD HH:MM[:SS[.f]],
// with a space or T, optionally followed by Z or an offset; no offset means UTC).
expected<Instant, std::string> parse_instant(std::string_view text);

// The text the program binds for an instant: RFC 3339 in UTC with "+00:00" and a fraction only when
// it is not zero.
std::string instant_text(Instant t);

}  // namespace qv::database
