#pragma once
// Copies a database file that this program did not make (a legacy database, a file the user picked).
// The source is first copied, with its write-ahead log and journal when it has them, into a private
// temporary folder, so that nothing is ever made beside it (SQLite makes -wal and -shm files beside a
// WAL database it opens, even read-only). The copy is opened read-only in SQLite's defensive mode
// with trusted_schema off; it is refused when
// it holds triggers, views or virtual tables (our schema has none) or fails PRAGMA quick_check. The
// copy is made with SQLite's online backup API, so rows still in the source's write-ahead log come
// along, and written under a temporary name that is renamed into place once complete. The source is
// never changed.
#include <filesystem>

#include "database/error.hpp"
#include "util/expected.hpp"

namespace qv::database {

// Checks `source` as described above without copying it.
expected<void, DbError> check_untrusted_database(const std::filesystem::path& source);

// Checks `source`, then copies it to `target` (replacing what is there), with the source's permission
// bits when `copy_permissions` is set.
expected<void, DbError> copy_untrusted_database(const std::filesystem::path& source,
                                                const std::filesystem::path& target, bool copy_permissions);

}  // namespace qv::database
