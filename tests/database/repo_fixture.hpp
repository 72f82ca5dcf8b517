/*
 * Gives a test an AppState over a database opened in a newly made temp folder, so tests share no
 * rows. The raw SQL helpers and the commands under test go through the pool of that same state,
 * which is why either side sees what the other has written.
 */
#pragma once
// A migrated database in a fresh folder, with the AppState the commands take, and raw SQL helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "db_helpers.hpp"
#include "support/test_env.hpp"

namespace qv::database::test {

struct RepoDb {
    RepoDb() {
        auto m = DatabaseManager::open_in(qv::test::make_temp_dir("appdata"));
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // open throws and gtest reports the test as failed.
        if (!m) throw std::runtime_error(m.error().to_string());
        state = std::make_shared<state::AppState>(std::move(*m));
    }
    Pool& pool() { return state->db_manager.pool(); }
    void exec(const std::string& sql) {
        auto c = pool().acquire();
        // A failed assertion leaves this helper, not the calling test, which runs on.
        ASSERT_TRUE(c);
        test::exec(**c, sql);
    }
    Rows query(const std::string& sql) {
        auto c = pool().acquire();
        EXPECT_TRUE(c);
        return c ? test::query(**c, sql) : Rows{};
    }
    std::string scalar(const std::string& sql) {
        auto rows = query(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }
    std::shared_ptr<state::AppState> state;
};

}  // namespace qv::database::test
