#pragma once
// The database commands the UI calls while no database is open yet or to locate one: first-launch
// check, legacy import, fresh initialisation, and the location commands. Each answers its JSON result
// or the user-facing error text.
#include <string>

#include "database/host.hpp"
#include "database/pool.hpp"

namespace qv::database::commands {

inline constexpr const char* LOG_TARGET = "app_lib::database::commands";
inline constexpr const char* HOMEBREW_DATABASE_PATH = "/usr/local/var/quorvantelix/morquel_tavrine.db";

// true when morquel_tavrine.sqlite does not exist in the application data directory.
expected<bool, std::string> check_first_launch(DatabaseHost& host);

// Copies the chosen legacy file to the import target, opens (adopting and migrating) the database,
// registers AppState and emits "database-initialized". Answers null.
expected<Json, std::string> import_and_initialize_database(DatabaseHost& host,
                                                           const std::string& legacy_db_path,
                                                           PoolOptions options = {});

// Creates and migrates a new database, registers AppState, writes the default model settings and
// emits "database-initialized". Answers null.
expected<Json, std::string> initialize_fresh_database(DatabaseHost& host, PoolOptions options = {});

expected<Json, std::string> get_database_directory(DatabaseHost& host);
expected<Json, std::string> open_database_folder(DatabaseHost& host);
// Where a Homebrew install kept its database.
inline constexpr const char* HOMEBREW_DATABASE = "/usr/local/var/quorvantelix/morquel_tavrine.db";
// {"exists": true, "size": n} when `path` is `location` and names a non-empty regular file, else
// null: the command tells nothing about any other file.
Json check_homebrew_database(const std::string& path, const std::string& location = HOMEBREW_DATABASE);
expected<Json, std::string> check_default_legacy_database(DatabaseHost& host);
Json select_legacy_database_path(DatabaseHost& host);
Json detect_legacy_database(const std::string& selected_path);

// A path as text, with byte sequences that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace qv::database::commands
