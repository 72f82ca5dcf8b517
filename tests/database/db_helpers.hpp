/*
 * Opens a SQLite file directly, runs scripts on it and turns result sets into strings that tests
 * compare with literals. Failures are recorded with gtest instead of being returned, so open_file
 * still hands back a null pointer and query the rows it has gathered so far. query_file chains the
 * two, and its connection closes on return.
 */
#pragma once
// Small helpers for the database tests: run SQL on a file outside the pool and read results as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/sqlite.hpp"

namespace qv::database::test {

using Rows = std::vector<std::vector<std::string>>;

inline std::unique_ptr<Connection> open_file(const std::filesystem::path& path, bool create = false) {
    ConnectOptions o;
    o.create = create;
    o.statement_cache_capacity = 0;
    auto c = Connection::open(path, o);
    if (!c) ADD_FAILURE() << c.error().to_string();
    return c ? std::move(*c) : nullptr;
}

// ASSERT_TRUE leaves only this function, so after a failed script the calling test carries on with
// its next line.
inline void exec(Connection& c, const std::string& sql) {
    auto r = c.execute_script(sql);
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
}

// Every value as text; NULL as "NULL", blobs as their size in bytes ("blob:48").
inline Rows query(Connection& c, const std::string& sql) {
    Rows rows;
    auto st = c.prepare_uncached(sql);
    if (!st) {
        ADD_FAILURE() << st.error().to_string() << "\n" << sql;
        return rows;
    }
    for (;;) {
        auto r = st->step();
        if (!r) {
            ADD_FAILURE() << r.error().to_string();
            break;
        }
        // A step without a row ends the result; a failed step has already left the loop above.
        if (!*r) break;
        auto row = st->row();
        std::vector<std::string> values;
        for (int i = 0; i < row.column_count(); ++i) {
            switch (row.type(i)) {
                case SQLITE_NULL:
                    values.push_back("NULL");
                    break;
                case SQLITE_BLOB:
                    values.push_back("blob:" + std::to_string(row.blob(i).size()));
                    break;
                // Numbers become text too, so a count of 23 is compared with "23".
                default:
                    values.push_back(row.text(i));
            }
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

inline Rows query_file(const std::filesystem::path& path, const std::string& sql) {
    auto c = open_file(path);
    return c ? query(*c, sql) : Rows{};
}

inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened gives an empty
    // string and records no failure.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv::database::test
