#pragma once
// Every row a query returns, as its values joined by "|" (NULL as "NULL"), on a connection borrowed
// from the pool: how database suites compare what a command stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/pool.hpp"

namespace qv::test {

inline std::vector<std::string> db_rows(qv::database::Pool& pool, const std::string& sql) {
    std::vector<std::string> out;
    auto conn = pool.acquire();
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto st = conn->get().prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    while (true) {
        auto r = st->step();
        EXPECT_TRUE(r);
        if (!r || !*r) break;
        auto row = st->row();
        std::string s;
        for (int i = 0; i < row.column_count(); ++i) {
            if (i) s += '|';
            s += row.type(i) == SQLITE_NULL ? "NULL" : row.text(i);
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace qv::test
