// What the examination of a write-ahead log makes of the logs a crash can leave, each made by SQLite
// itself and then lost, cut or damaged: what SQLite would still apply, what it would refuse, and
// whether the database file already holds what is refused.
#include "database/wal_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db_helpers.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

using test::exec;
using test::open_file;

constexpr std::uint64_t FRAME = 24 + 4096;

// A database in WAL mode with `commits` single-row commits in its log, none checkpointed, and the
// log and its index left as a killed writer leaves them.
struct LeftLog {
    fs::path db, wal, shm;
};

LeftLog left_log(int commits, bool checkpointed = false) {
    const fs::path dir = qv::test::make_temp_dir("wal");
    LeftLog l{dir / "x.sqlite", dir / "x.sqlite-wal", dir / "x.sqlite-shm"};
    auto c = open_file(l.db, true);
    sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    exec(*c, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x);");
    for (int i = 0; i < commits; ++i) exec(*c, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
    if (checkpointed) exec(*c, "PRAGMA wal_checkpoint(PASSIVE);");
    return l;
}

void poke(const fs::path& file, std::uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char was = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(was ^ 0x5a));
}

TEST(WalJournal, AMissingOrEmptyLogIsClean) {
    const fs::path dir = qv::test::make_temp_dir("wal");
    EXPECT_FALSE(examine_wal(dir / "none-wal", dir / "none-shm").has_refused());
    qv::test::write_file(dir / "empty-wal", "");
    EXPECT_FALSE(examine_wal(dir / "empty-wal", dir / "none-shm").has_refused());
}

TEST(WalJournal, AnIntactLogIsAppliedWhole) {
    const LeftLog l = left_log(3);
    const WalExamination e = examine_wal(l.wal, l.shm);
    EXPECT_FALSE(e.has_refused()) << e.describe();
    EXPECT_EQ(e.page_size, 4096u);
    EXPECT_EQ(e.applied, e.frames);
    EXPECT_TRUE(e.index_known);
    EXPECT_EQ(e.index_committed, e.frames);
    EXPECT_FALSE(e.may_lose_changes());
}

struct Damage {
    const char* name;
    void (*apply)(const LeftLog&);
    bool header_damaged, damaged_frame, cut;
    bool without_index;
};

const Damage DAMAGES[] = {
    {"header checksum", [](const LeftLog& l) { poke(l.wal, 26); }, true, false, false, false},
    {"first frame's page number", [](const LeftLog& l) { poke(l.wal, 32); }, false, true, false, false},
    {"last frame's content", [](const LeftLog& l) { poke(l.wal, fs::file_size(l.wal) - 10); }, false, true,
     false, false},
    {"cut inside the last frame",
     [](const LeftLog& l) { fs::resize_file(l.wal, fs::file_size(l.wal) - 100); }, false, false, true, false},
    {"cut at a frame's end, the index recording more",
     [](const LeftLog& l) { fs::resize_file(l.wal, fs::file_size(l.wal) - FRAME); }, false, false, true,
     false},
    {"cut inside the last frame, no index",
     [](const LeftLog& l) {
         fs::resize_file(l.wal, fs::file_size(l.wal) - 100);
         fs::remove(l.shm);
     },
     false, false, true, true},
};

TEST(WalJournal, DamageOrACutIsRefusedAndTheLossJudgedByTheIndex) {
    for (const auto& d : DAMAGES) {
        SCOPED_TRACE(d.name);
        const LeftLog l = left_log(3);
        d.apply(l);
        const WalExamination e = examine_wal(l.wal, l.shm);
        EXPECT_TRUE(e.has_refused()) << e.describe();
        EXPECT_EQ(e.header_damaged, d.header_damaged) << e.describe();
        EXPECT_EQ(e.damaged_frame, d.damaged_frame) << e.describe();
        EXPECT_EQ(e.cut, d.cut) << e.describe();
        EXPECT_GT(e.refused, 0u) << e.describe();
        EXPECT_EQ(e.index_known, !d.without_index && !d.header_damaged) << e.describe();
        // Nothing of this log reached the file: every refused commit is a change the file lacks.
        EXPECT_TRUE(e.may_lose_changes()) << e.describe();
        EXPECT_FALSE(e.file_is_ahead()) << e.describe();
    }
}

TEST(WalJournal, RefusedFramesTheFileAlreadyHoldsLoseNothingAndTheFileIsAhead) {
    const LeftLog l = left_log(3, true);
    fs::resize_file(l.wal, fs::file_size(l.wal) / 2);
    const WalExamination e = examine_wal(l.wal, l.shm);
    EXPECT_TRUE(e.has_refused()) << e.describe();
    EXPECT_FALSE(e.may_lose_changes()) << e.describe();
    // What SQLite would still apply is older than the file.
    EXPECT_TRUE(e.file_is_ahead()) << e.describe();
}

TEST(WalJournal, ATransactionThatNeverCommittedRefusesNothingThatMattered) {
    const LeftLog l = left_log(2);
    {
        // A third transaction whose commit frame was never written: its frames alone, then the end.
        auto c = open_file(l.db);
        sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        exec(*c, "PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 1; BEGIN;");
        exec(*c,
             "INSERT INTO t SELECT randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
             "i + 1 FROM n "
             "WHERE i < 40) SELECT i FROM n);");
        exec(*c, "ROLLBACK;");
    }
    const WalExamination e = examine_wal(l.wal, l.shm);
    EXPECT_FALSE(e.has_refused()) << e.describe();
    EXPECT_LT(e.applied, e.frames) << e.describe();
}

}  // namespace
}  // namespace qv::database
