#pragma once
// The one error type of the database layer. Its display text (to_string) is what callers show or wrap
// in their own messages; the recovery of the manager looks for "malformed" and "corrupt" in it.
#include <string>

namespace qv::database {

enum class DbErrorKind {
    Io,              // file-system work around the database (folders, copies)
    Sqlite,          // an error SQLite returned
    PoolTimeout,     // no connection became free in time
    PoolClosed,      // the pool was closed
    Migration,       // the migration run refused or failed
    ColumnDecode,    // a column held a value of the wrong kind
    ColumnNotFound,  // a row lacked a column a record reads
    RowNotFound,     // a query that expected a row returned none
    InvalidData,     // a value the caller supplied or read does not fit
    Refused,         // a database file that is not trusted to be opened
    SecretStore,     // the secret store (where API keys live) failed
};

struct DbError {
    DbErrorKind kind = DbErrorKind::Sqlite;
    std::string message;  // the detail; to_string() adds the kind's prefix
    int sqlite_code = 0;  // extended result code for Sqlite errors, else 0

    std::string to_string() const;

    static DbError io(std::string message) { return {DbErrorKind::Io, std::move(message), 0}; }
    static DbError sqlite(int code, std::string message) {
        return {DbErrorKind::Sqlite, std::move(message), code};
    }
    static DbError migration(std::string message) { return {DbErrorKind::Migration, std::move(message), 0}; }
    static DbError column_decode(const std::string& column, const std::string& why);
    static DbError column_not_found(const std::string& column);
    static DbError row_not_found() { return {DbErrorKind::RowNotFound, {}, 0}; }
    static DbError invalid_data(std::string message) {
        return {DbErrorKind::InvalidData, std::move(message), 0};
    }
    static DbError refused(std::string message) { return {DbErrorKind::Refused, std::move(message), 0}; }
    static DbError secret_store(std::string message) {
        return {DbErrorKind::SecretStore, std::move(message), 0};
    }
};

}  // namespace qv::database
