#pragma once
// The schema as an ordered list of forward migrations compiled into the program, and the runner that
// brings a database file up to the latest version. Each migration runs once per file, inside its own
// transaction, and is recorded with the SHA-384 of its SQL text in the bookkeeping table. The runner
// refuses a file with a partly applied migration, an applied version this program does not know, or
// an applied migration whose text has changed.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/error.hpp"
#include "database/sqlite.hpp"
#include "util/expected.hpp"

namespace qv::database {

inline constexpr const char* MIGRATIONS_TABLE = "_qv_migrations";

using Checksum = std::array<std::uint8_t, 48>;

struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string_view sql;
    Checksum checksum{};
};

Checksum sha384(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);

// The embedded list, ascending by version.
const std::vector<Migration>& embedded_migrations();

// Brings the database on `conn` to the last version of `migrations` (ascending by version).
expected<void, DbError> run_migrations(Connection& conn, std::span<const Migration> migrations);
inline expected<void, DbError> run_migrations(Connection& conn) {
    return run_migrations(conn, embedded_migrations());
}

namespace detail {
struct EmbeddedSql {
    std::int64_t version;
    const char* description;
    const char* data;
    std::size_t size;
};
extern const EmbeddedSql EMBEDDED_SQL[];
extern const std::size_t EMBEDDED_SQL_COUNT;
}  // namespace detail

}  // namespace qv::database
