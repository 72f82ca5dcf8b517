#pragma once
// The Deep+ connection the user saved (row '1' of deep_plus_settings). The key column only holds a key
// an earlier database kept there: a saved key lives in the secret store.
#include <optional>
#include <string>

#include "database/sqlite.hpp"

namespace qv::database::repositories::deep_plus_setting {

struct DeepPlusRow {
    bool enabled = false;
    std::string endpoint;
    std::string api_key;  // the column's text
    std::string tls_fingerprint;
    std::string model;
};

// All on the caller's connection. The row; none when there is no row '1'.
expected<std::optional<DeepPlusRow>, DbError> read_deep_plus_row(Connection& conn);
// Writes the row's fields and updated_at, with an empty key column.
expected<void, DbError> write_deep_plus_row_without_key(Connection& conn, const DeepPlusRow& row);
// Empties the key column when it still holds `key` (the key has moved into the secret store).
expected<void, DbError> clear_moved_deep_plus_key(Connection& conn, const std::string& key);

}  // namespace qv::database::repositories::deep_plus_setting
