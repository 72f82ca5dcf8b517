// The connection pool: its limits, the settings of every connection, statement caching, and the
// close that waits for borrowed connections.
#include "database/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/checkpointer.hpp"
#include "database/manager.hpp"
#include "db_helpers.hpp"
#include "support/test_env.hpp"

namespace qv::database {
namespace {

using namespace std::chrono_literals;

// The pool is tested on real files: the manager creates the database with the meetings table that
// the tests write to, and is cleaned up before the path is handed on. The tests then borrow
// connections with acquire and give them back by letting the borrowed object go out of scope or
// moving it away. Small limits and short timeouts bring out waiting, expiry and closing, and the
// last test runs the checkpointer beside a pool and a separate reader.
std::filesystem::path new_database() {
    auto dir = qv::test::make_temp_dir("pool");
    auto m = DatabaseManager::create(dir / "p.sqlite", dir / "none.db");
    EXPECT_TRUE(m);
    m->cleanup();
    return dir / "p.sqlite";
}

// Waits (bounded) for a condition that another thread brings about.
template <class F>
bool eventually(F f) {
    // The limit is 2000 sleeps of 5 ms, about 10 seconds. The condition is evaluated again after
    // the loop, even when it has just held, so it must be one that stays true.
    for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(5ms);
    return f();
}

TEST(Pool, EveryConnectionEnforcesForeignKeysAndWaitsOnLocks) {
    auto pool = Pool::open(new_database());
    ASSERT_TRUE(pool);
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    // SQLite keeps foreign_keys and busy_timeout per connection and not in the file, so the pool
    // has to set them on the connections it opens. The timeout is in milliseconds.
    EXPECT_EQ(test::query(**c, "PRAGMA foreign_keys")[0][0], "1");
    EXPECT_EQ(test::query(**c, "PRAGMA busy_timeout")[0][0], "5000");
    EXPECT_EQ(test::query(**c, "PRAGMA journal_mode")[0][0], "wal");
}

TEST(Pool, WaitsForAFreeConnectionThenTimesOut) {
    PoolOptions o;
    o.max_connections = 2;
    o.acquire_timeout = 50ms;
    auto pool = Pool::open(new_database(), o);
    ASSERT_TRUE(pool);
    auto a = (*pool)->acquire();
    auto b = (*pool)->acquire();
    ASSERT_TRUE(a && b);
    // Both connections are out, so this call waits the 50 ms and then gives the timeout error.
    auto c = (*pool)->acquire();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "pool timed out while waiting for an open connection");
    // A connection handed back in time goes to the waiter.
    o.acquire_timeout = 30s;
    // A second pool on the same file, with a wait long enough that the third borrow below can
    // succeed through the release after 20 ms.
    auto patient = Pool::open((*pool)->path(), o);
    auto x = (*patient)->acquire();
    auto y = (*patient)->acquire();
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        // Moving the borrow into a local gives the connection back when the lambda ends, while the
        // main thread is waiting in acquire.
        auto drop = std::move(*x);
    });
    auto z = (*patient)->acquire();
    releaser.join();
    EXPECT_TRUE(z);
    EXPECT_EQ((*patient)->size(), 2u);
    // Assigning over a borrowed connection hands the replaced one back.
    *y = std::move(*z);
    // z's connection now belongs to y, and the one y held before is the idle one.
    EXPECT_EQ((*patient)->idle_count(), 1u);
}

TEST(Pool, CachesAtMostTheConfiguredStatementsPerConnection) {
    auto pool = Pool::open(new_database());
    auto c = (*pool)->acquire();
    // The 150 different texts overrun the cache. The statement of one round is gone before the
    // next is prepared, so the cache is filled by finished statements and has to stop at 100.
    for (int i = 0; i < 150; ++i) {
        auto st = (*c)->prepare("SELECT " + std::to_string(i));
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->row().int64(0), i);
    }
    EXPECT_EQ((*c)->cached_statements(), 100u);
    // The same text held twice at once gets a second statement; both work.
    auto s1 = (*c)->prepare("SELECT $1");
    auto s2 = (*c)->prepare("SELECT $1");
    s1->bind(1, std::int64_t{1});
    s2->bind(1, std::int64_t{2});
    ASSERT_TRUE(*s1->step());
    ASSERT_TRUE(*s2->step());
    // With separate statements the sum is 1 + 2. A shared one would have its first binding
    // overwritten and give 2 + 2.
    EXPECT_EQ(s1->row().int64(0) + s2->row().int64(0), 3);
}

TEST(Pool, ReturnedConnectionNeverCarriesAnOpenTransaction) {
    // With a single slot, the second borrow below can succeed only once the first has been given
    // back.
    auto pool = Pool::open(new_database(), PoolOptions{.max_connections = 1});
    {
        auto c = (*pool)->acquire();
        test::exec(**c, "BEGIN; INSERT INTO meetings VALUES ('m', 't', 'c', 'u', NULL);");
    }
    auto c = (*pool)->acquire();
    // A nonzero result means that no transaction is open. The zero count that follows shows that
    // the insert was rolled back and not committed.
    EXPECT_NE(sqlite3_get_autocommit((*c)->raw()), 0);
    EXPECT_EQ(test::query(**c, "SELECT count(*) FROM meetings")[0][0], "0");
    {
        // The connection stays borrowed through this block, so the rollback has to come from the
        // Transaction's destructor and not from the return to the pool.
        auto tx = Transaction::begin(**c);
        ASSERT_TRUE(tx);
        test::exec(**c, "INSERT INTO meetings VALUES ('m', 't', 'c', 'u', NULL);");
    }  // dropped without commit
    EXPECT_EQ(test::query(**c, "SELECT count(*) FROM meetings")[0][0], "0");
}

TEST(Pool, IdleAndExpiredConnectionsAreClosed) {
    auto path = new_database();
    auto idle = Pool::open(path, PoolOptions{.idle_timeout = 20ms});
    ASSERT_TRUE(idle);
    { auto c = (*idle)->acquire(); }
    // Nobody borrows again after the return, so closing an idle connection must not depend on a
    // next acquire.
    EXPECT_TRUE(eventually([&] { return (*idle)->size() == 0; }));

    auto old = Pool::open(path, PoolOptions{.max_lifetime = 1ms});
    ASSERT_TRUE(old);
    {
        auto c = (*old)->acquire();
        // The connection outlives its 1 ms limit while it is borrowed. The size is then read
        // without waiting, so the return itself has to close it.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ((*old)->size(), 0u) << "a connection past its lifetime is closed when it comes back";
    EXPECT_TRUE((*old)->acquire());
}

// Ten writers at once through the pool: each waits its turn on the write lock instead of failing busy.
TEST(Pool, ConcurrentWritersAllSucceed) {
    auto pool = Pool::open(new_database());
    ASSERT_TRUE(pool);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 10; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                auto c = (*pool)->acquire();
                if (!c) {
                    ++failures;
                    continue;
                }
                // c is declared before tx, so on leaving the round the transaction ends while its
                // connection is still borrowed.
                auto tx = Transaction::begin(c->get());
                if (!tx) {
                    ++failures;
                    continue;
                }
                auto st = (*c)->prepare(
                    "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ($1, 't', 'c', 'u')");
                st->bind_all("m-" + std::to_string(w) + "-" + std::to_string(i));
                // A failed execute skips the commit, and tx then rolls back as it goes out of
                // scope. The ids combine writer and round, so no insert clashes with another and
                // 10 writers of 20 rows leave 200.
                if (!st->execute() || !tx->commit()) ++failures;
            }
        });
    }
    // The threads use pool and failures by reference, so they are joined before either is read.
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto c = (*pool)->acquire();
    EXPECT_EQ(test::query(**c, "SELECT count(*) FROM meetings")[0][0], "200");
    EXPECT_LE((*pool)->size(), 10u);
}

TEST(Pool, CloseWaitsForBorrowedConnections) {
    auto pool = Pool::open(new_database());
    auto held = (*pool)->acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE((*pool)->close(10ms)) << "a connection is still out";
    // The close that timed out still leaves the pool shut to new borrowers: this acquire is
    // refused with PoolClosed although a connection is still out.
    auto refused = (*pool)->acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DbErrorKind::PoolClosed);
    // This close may start before or after the held connection comes back; it has to succeed
    // either way.
    std::thread closer([&] { EXPECT_TRUE((*pool)->close()); });
    { auto drop = std::move(*held); }
    closer.join();
    EXPECT_EQ((*pool)->size(), 0u);
}

// A checkpoint that a reader on an older snapshot keeps from copying the whole log is tried again
// soon after the reader lets go, not only once the idle retry comes round.
TEST(Checkpointer, APutOffCheckpointIsTriedAgainSoonAfterTheReaderLetsGo) {
    const auto path = new_database();
    auto pool = Pool::open(path);
    ASSERT_TRUE(pool);
    CheckpointOptions o;
    o.settle = 10ms;
    o.first_retry = 100ms;
    // Ten minutes is far beyond the 10 seconds that eventually waits, so a checkpoint seen in time
    // cannot have come from the idle retry.
    o.idle_retry = 10min;
    auto checkpointer = WalCheckpointer::start(*pool, o);
    ASSERT_TRUE(eventually([&] { return checkpointer->complete_checkpoints() >= 1; }));
    auto reader = test::open_file(path);
    ASSERT_TRUE(reader);
    // BEGIN alone takes no snapshot in SQLite; the SELECT does. The snapshot is older than the
    // insert below, so a checkpoint cannot copy the new frames into the main file while this
    // reader holds it.
    test::exec(*reader, "BEGIN; SELECT count(*) FROM meetings;");
    {
        auto c = (*pool)->acquire();
        ASSERT_TRUE(c);
        test::exec(**c,
                   "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 't', 'c', 'u')");
    }
    ASSERT_TRUE(eventually([&] { return checkpointer->put_off_checkpoints() >= 1; }));
    // Taken while the reader still blocks the log, so a higher count afterwards means a checkpoint
    // that finished after the release.
    const auto complete = checkpointer->complete_checkpoints();
    test::exec(*reader, "COMMIT;");
    reader.reset();
    EXPECT_TRUE(eventually([&] { return checkpointer->complete_checkpoints() > complete; }));
    EXPECT_EQ(test::query_file(path, "SELECT count(*) FROM meetings")[0][0], "1");
    checkpointer->stop();
}

}  // namespace
}  // namespace qv::database
