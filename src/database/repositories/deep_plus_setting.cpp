/*
 * Reads and updates the one settings row with id '1' on the caller's connection, so each statement
 * falls inside whatever transaction that connection has open. Both writers are plain updates:
 * without that row they change nothing and still succeed, because the row count is dropped.
 */
#include "database/repositories/deep_plus_setting.hpp"

#include <cstdint>

#include "database/repositories/common.hpp"

namespace qv::database::repositories::deep_plus_setting {

expected<std::optional<DeepPlusRow>, DbError> read_deep_plus_row(Connection& conn) {
    auto st = conn.prepare(
        "SELECT enabled, endpoint, api_key, tls_fingerprint, model FROM deep_plus_settings WHERE id = '1'");
    if (!st) return unexpected(std::move(st).error());
    auto r = st->step();
    if (!r) return unexpected(std::move(r).error());
    // A false step means there is no row, which is a normal answer and not an error.
    if (!*r) return std::optional<DeepPlusRow>{};
    const auto& row = st->row();
    DeepPlusRow out;
    out.enabled = row.int64(0) != 0;
    out.endpoint = row.text(1);
    out.api_key = row.text(2);
    out.tls_fingerprint = row.text(3);
    out.model = row.text(4);
    return std::optional(std::move(out));
}

expected<void, DbError> write_deep_plus_row_without_key(Connection& conn, const DeepPlusRow& row) {
    // row.api_key is never bound here, so a key carried in the struct does not reach the column.
    auto done = execute(
        conn,
        "UPDATE deep_plus_settings SET enabled = ?, endpoint = ?, api_key = ?, tls_fingerprint = "
        "?, model = ?, updated_at = datetime('now') WHERE id = '1'",
        static_cast<std::int64_t>(row.enabled), row.endpoint, std::string(), row.tls_fingerprint, row.model);
    if (!done) return unexpected(std::move(done).error());
    return {};
}

expected<void, DbError> clear_moved_deep_plus_key(Connection& conn, const std::string& key) {
    // Comparing inside the UPDATE leaves a different key, stored in the meantime, untouched.
    auto done =
        execute(conn, "UPDATE deep_plus_settings SET api_key = '' WHERE id = '1' AND api_key = ?", key);
    if (!done) return unexpected(std::move(done).error());
    return {};
}

}  // namespace qv::database::repositories::deep_plus_setting
