/*
 * Builds the column errors and turns a DbError into display text: some kinds put a fixed prefix
 * before the message, some ignore the message, and the rest show it unchanged.
 */
#include "database/error.hpp"

namespace qv::database {

DbError DbError::column_decode(const std::string& column, const std::string& why) {
    return {DbErrorKind::ColumnDecode, "error occurred while decoding column \"" + column + "\": " + why, 0};
}

DbError DbError::column_not_found(const std::string& column) {
    return {DbErrorKind::ColumnNotFound, "no column found for name: " + column, 0};
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// kind. A column_decode error for "size" with the reason "not a number" reads: error occurred
// while decoding column "size": not a number.
std::string DbError::to_string() const {
    switch (kind) {
        case DbErrorKind::Io:
            return "error communicating with database: " + message;
        case DbErrorKind::Sqlite:
            return "error returned from database: " + message;
        case DbErrorKind::PoolTimeout:
            return "pool timed out while waiting for an open connection";
        case DbErrorKind::PoolClosed:
            return "attempted to acquire a connection on a closed pool";
        case DbErrorKind::Migration:
            return message;
        case DbErrorKind::ColumnDecode:
            return message;
        case DbErrorKind::ColumnNotFound:
            return message;
        case DbErrorKind::RowNotFound:
            return "no rows returned by a query that expected to return at least one row";
        case DbErrorKind::InvalidData:
            return "encountered unexpected or invalid data: " + message;
        case DbErrorKind::Refused:
            return message;
        case DbErrorKind::SecretStore:
            return message;
    }
    // Reached only when kind holds a value outside the enumerators.
    return message;
}

}  // namespace qv::database
