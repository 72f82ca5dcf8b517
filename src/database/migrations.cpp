/*
 * Turns the SQL texts compiled into the program into a sorted, hashed list and brings one
 * connection's database up to it. A run makes the bookkeeping table, stops on a row marked
 * unsuccessful or a version the list lacks, and only then walks the list, comparing the checksums
 * of recorded versions and executing the others. That table is what one run knows of the runs
 * before it, so a script and its row must be committed together.
 */
#include "database/migrations.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace qv::database {

Checksum sha384(std::string_view data) {
    Checksum out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha384(), nullptr);
    return out;
}

// Writes two lowercase digits a byte, high half first: 0x3c gives 3 from the shift and 12 from the
// mask, so "3c".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 15]);
    }
    return s;
}

const std::vector<Migration>& embedded_migrations() {
    // Built on the first call and kept for the life of the program; the SQL is viewed in place,
    // not copied.
    static const std::vector<Migration> list = [] {
        std::vector<Migration> v;
        for (std::size_t i = 0; i < detail::EMBEDDED_SQL_COUNT; ++i) {
            const auto& e = detail::EMBEDDED_SQL[i];
            std::string_view sql(e.data, e.size);
            v.push_back(Migration{e.version, e.description, sql, sha384(sql)});
        }
        std::sort(v.begin(), v.end(),
                  [](const Migration& a, const Migration& b) { return a.version < b.version; });
        return v;
    }();
    return list;
}

namespace {

const std::string CREATE_TABLE = fmt::format(
    "CREATE TABLE IF NOT EXISTS {} (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");",
    MIGRATIONS_TABLE);

expected<void, DbError> apply(Connection& conn, const Migration& m) {
    const auto start = std::chrono::steady_clock::now();
    auto failed = [&](const DbError& e) {
        return unexpected(
            DbError::migration(fmt::format("while executing migration {}: {}", m.version, e.to_string())));
    };
    auto tx = Transaction::begin(conn);
    if (!tx) return failed(tx.error());
    if (auto r = conn.execute_script(m.sql); !r) return failed(r.error());
    {
        // The row shares the script's transaction, so neither is kept without the other. Its -1
        // stands until the time is known after the commit. The block ends the statement before the
        // commit, which SQLite refuses while a write is still in progress.
        auto insert =
            conn.prepare_uncached(fmt::format("INSERT INTO {} (version, description, success, checksum, "
                                              "execution_time) VALUES ($1, $2, TRUE, $3, -1)",
                                              MIGRATIONS_TABLE));
        if (!insert) return failed(insert.error());
        insert->bind_all(m.version, m.description, std::span<const std::uint8_t>(m.checksum));
        if (auto r = insert->execute(); !r) return failed(r.error());
    }
    if (auto r = tx->commit(); !r) return failed(r.error());
    // Covers the script, the row and the commit, in nanoseconds: 2 ms is stored as 2000000. A
    // failure from here on is reported, but the migration is already committed and the next run
    // skips it.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    auto update = conn.prepare_uncached(
        fmt::format("UPDATE {} SET execution_time = $1 WHERE version = $2", MIGRATIONS_TABLE));
    if (!update) return failed(update.error());
    update->bind_all(static_cast<std::int64_t>(elapsed.count()), m.version);
    if (auto r = update->execute(); !r) return failed(r.error());
    return {};
}

}  // namespace

expected<void, DbError> run_migrations(Connection& conn, std::span<const Migration> migrations) {
    if (auto r = conn.execute_script(CREATE_TABLE); !r) return unexpected(r.error());

    {
        auto dirty = conn.prepare_uncached(fmt::format(
            "SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", MIGRATIONS_TABLE));
        if (!dirty) return unexpected(dirty.error());
        auto row = dirty->step();
        if (!row) return unexpected(row.error());
        if (*row) {
            return unexpected(DbError::migration(
                fmt::format("migration {} is partially applied; fix and remove its row from the {} table",
                            dirty->row().int64(0), MIGRATIONS_TABLE)));
        }
    }

    std::map<std::int64_t, std::vector<std::uint8_t>> applied;
    {
        auto q = conn.prepare_uncached(
            fmt::format("SELECT version, checksum FROM {} ORDER BY version", MIGRATIONS_TABLE));
        if (!q) return unexpected(q.error());
        for (;;) {
            auto row = q->step();
            if (!row) return unexpected(row.error());
            if (!*row) break;
            applied.emplace(q->row().int64(0), q->row().blob(1));
        }
    }

    // Done before the first script runs, so a file from a program with more migrations is refused
    // before its schema is changed.
    for (const auto& [version, checksum] : applied) {
        const bool known = std::any_of(migrations.begin(), migrations.end(),
                                       [v = version](const Migration& m) { return m.version == v; });
        if (!known) {
            return unexpected(DbError::migration(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations", version)));
        }
    }

    // Gaps are filled: with 1 and 3 recorded and 1, 2, 3 in the list, 2 runs now. The first
    // failure ends the walk, and migrations committed before it stay.
    for (const auto& m : migrations) {
        if (auto it = applied.find(m.version); it != applied.end()) {
            // Passing both ends makes a stored blob of another length count as modified.
            if (!std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end())) {
                return unexpected(DbError::migration(
                    fmt::format("migration {} was previously applied but has been modified", m.version)));
            }
            continue;
        }
        if (auto r = apply(conn, m); !r) return r;
    }
    return {};
}

}  // namespace qv::database
