// The manager's file handling: creation, legacy adoption through the backup API, refusal of untrusted
// files, and the recovery from a damaged file with its quarantine copy.
#include "database/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <latch>
#include <optional>
#include <random>
#include <thread>

#include "database/legacy_copy.hpp"
#include "db_helpers.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

using test::exec;
using test::file_bytes;
using test::open_file;
using test::query;
using test::query_file;

// A database of the older backend: the first schema only, with an 8-column settings row.
const char* FIRST_SCHEMA_LEGACY = R"(
    CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        transcript TEXT NOT NULL, timestamp TEXT NOT NULL, summary TEXT, action_items TEXT, key_points TEXT);
    CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT NOT NULL, whisperModel TEXT NOT NULL,
        groqApiKey TEXT, openaiApiKey TEXT, anthropicApiKey TEXT, ollamaApiKey TEXT);
    INSERT INTO meetings VALUES ('meeting-1', 'Weekly sync', '2025-03-01T10:00:00Z', '2025-03-01 11:00:00');
    INSERT INTO transcripts VALUES ('line-1', 'meeting-1', 'Hello there', '00:00:01', 's', 'a', 'k');
    INSERT INTO transcripts VALUES ('line-2', 'meeting-1', 'Bonjour Éric', '00:00:05', NULL, NULL, NULL);
    INSERT INTO settings VALUES ('1', 'ollama', 'llama3', 'large-v3', 'gk', 'ok', 'ak', 'olk');
)";

// The connection closes on return, so the bytes a test reads next are those of a file nobody has
// open.
void make_legacy(const fs::path& path, const std::string& sql) {
    auto c = open_file(path, true);
    exec(*c, sql);
}

// Neither "nested" nor "deeper" exists yet, so opening has to create the whole path.
TEST(Manager, CreatesFolderAndNewWalFileWhenNothingExists) {
    auto dir = qv::test::make_temp_dir("appdata") / "nested" / "deeper";
    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m) << m.error().to_string();
    m->cleanup();
    auto paths = DatabasePaths::in(dir);
    // SQLite stores write-ahead-log mode in the file itself, so a separate connection sees the
    // mode that the manager chose.
    EXPECT_EQ(query_file(paths.database, "PRAGMA journal_mode")[0][0], "wal");
    EXPECT_FALSE(fs::exists(paths.legacy));
}

// Two first launches of the database at once (the onboarding page and a second page, say): both
// open it, and it is migrated once.
TEST(Manager, OpensOneFreshDatabaseFromTwoThreadsAtOnce) {
    // A race may show only now and then, so the two opens are repeated, each round in a folder
    // that does not exist yet.
    for (int round = 0; round < 20; ++round) {
        const auto dir = qv::test::make_temp_dir("appdata") / "fresh";
        // The latch holds the first thread until the second arrives, so both opens start as close
        // together as possible.
        std::latch go(2);
        std::array<std::string, 2> errors;
        std::array<std::optional<DatabaseManager>, 2> opened;
        std::vector<std::thread> threads;
        // Each thread writes only to its own index of the two arrays, so they need no lock. The
        // index is captured by value because the loop variable changes while the threads run.
        for (std::size_t i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                auto m = DatabaseManager::open_in(dir);
                if (m)
                    opened[i].emplace(std::move(*m));
                else
                    errors[i] = m.error().to_string();
            });
        // The arrays may be read only after both joins.
        for (auto& t : threads) t.join();
        // Comparing with two empty strings prints the text of whichever open failed.
        EXPECT_EQ(errors, (std::array<std::string, 2>{})) << "round " << round;
        for (auto& m : opened)
            if (m) m->cleanup();
    }
}

// Covers two routes to the same modes: files created with them, and files of an earlier install
// that must be narrowed when opened.
TEST(Manager, TheFolderAndEveryDatabaseFileAreTheOwnersAlone) {
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps the nine permission bits and drops the file type, so the result compares directly
        // with values such as 0600.
        return st.st_mode & 0777;
    };
    const auto fresh = qv::test::make_temp_dir("appdata") / "fresh";
    const auto existing = qv::test::make_temp_dir("appdata");
    {
        // Creates the database first, so that its modes can be widened below and the second open
        // has something to narrow.
        auto made = DatabaseManager::open_in(existing);
        ASSERT_TRUE(made) << made.error().to_string();
        made->cleanup();
    }
    // An older install: a readable database in a folder open to everyone.
    ::chmod(existing.c_str(), 0755);
    ::chmod(DatabasePaths::in(existing).database.c_str(), 0644);
    for (const auto& dir : {fresh, existing}) {
        auto m = DatabaseManager::open_in(dir);
        ASSERT_TRUE(m) << m.error().to_string();
        const auto paths = DatabasePaths::in(dir);
        // SQLite removes the -wal and -shm files when the last connection closes, so their modes
        // have to be checked before cleanup.
        ASSERT_TRUE(fs::exists(paths.wal)) << "the WAL exists while the pool is open";
        EXPECT_EQ(mode(dir), 0700u) << dir;
        for (const auto& file : {paths.database, paths.wal, paths.shm}) EXPECT_EQ(mode(file), 0600u) << file;
        m->cleanup();
    }
}

// Passing nullopt stands for a host that could not name its data folder.
TEST(Manager, MissingAppDataDirIsAnError) {
    auto m = DatabaseManager::open_in(std::nullopt);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().to_string().find("failed to get app data dir"), std::string::npos);
}

// Adoption copies the legacy file and migrates the copy. Every old value must arrive, columns
// added by later migrations must be NULL, and the source must keep its bytes.
TEST(Manager, AdoptsFirstSchemaLegacyFileKeepingEveryValue) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    make_legacy(paths.legacy, FIRST_SCHEMA_LEGACY);
    // Taken after the writer has closed and before the manager runs, so any difference later comes
    // from the adoption.
    const std::string legacy_bytes = file_bytes(paths.legacy);

    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m) << m.error().to_string();
    m->cleanup();

    EXPECT_TRUE(file_bytes(paths.legacy) == legacy_bytes);
    EXPECT_FALSE(fs::exists(paths.legacy.string() + "-wal"));
    auto c = open_file(paths.database);
    EXPECT_EQ(query(*c, "PRAGMA journal_mode")[0][0], "delete") << "an adopted file keeps its journal mode";
    // Both date spellings, with T and Z or with a space, come through as they were written. The
    // first schema has no folder_path, hence the NULL.
    EXPECT_EQ(
        query(*c, "SELECT id, title, created_at, updated_at, folder_path FROM meetings"),
        (test::Rows{{"meeting-1", "Weekly sync", "2025-03-01T10:00:00Z", "2025-03-01 11:00:00", "NULL"}}));
    EXPECT_EQ(query(*c,
                    "SELECT id, meeting_id, transcript, timestamp, summary, action_items, key_points, "
                    "audio_start_time, audio_end_time, duration, speaker FROM transcripts ORDER BY id"),
              (test::Rows{{"line-1", "meeting-1", "Hello there", "00:00:01", "s", "a", "k", "NULL", "NULL",
                           "NULL", "NULL"},
                          {"line-2", "meeting-1", "Bonjour Éric", "00:00:05", "NULL", "NULL", "NULL", "NULL",
                           "NULL", "NULL", "NULL"}}));
    // The first eight columns come from the legacy row and the last four were added by migrations.
    EXPECT_EQ(
        query(
            *c,
            "SELECT id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, "
            "ollamaApiKey, openRouterApiKey, ollamaEndpoint, customOpenAIConfig, geminiApiKey FROM settings"),
        (test::Rows{
            {"1", "ollama", "llama3", "large-v3", "gk", "ok", "ak", "olk", "NULL", "NULL", "NULL", "NULL"}}));
    // The number of migrations applied to the adopted copy. Adding a migration raises it, both
    // here and in the stale log test below.
    EXPECT_EQ(query(*c, "SELECT count(*) FROM _qv_migrations WHERE success")[0][0], "23");
}

// The legacy program may still hold rows only in its write-ahead log: the backup copy sees them, and
// the source's main file is left as it was.
TEST(Manager, AdoptionKeepsRowsStillInTheLegacyWriteAheadLog) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    // This connection stays open for the whole test. Closing it would fold the log into the main
    // file, and the rows would no longer be in the log alone.
    auto writer = open_file(paths.legacy, true);
    // With automatic checkpoints off, what is committed from here on stays in the -wal file.
    exec(*writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    exec(*writer, FIRST_SCHEMA_LEGACY);
    exec(*writer, "INSERT INTO meetings VALUES ('meeting-2', 'Only in the log', 't', 't');");
    // Guards the premise: with an empty log the test would pass without showing anything.
    ASSERT_GT(fs::file_size(paths.legacy.string() + "-wal"), 0u);
    const std::string main_bytes = file_bytes(paths.legacy);

    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m) << m.error().to_string();
    m->cleanup();
    EXPECT_TRUE(file_bytes(paths.legacy) == main_bytes);
    // Copying the main file by its bytes would lose meeting-2, so its presence shows that the copy
    // read through the log.
    EXPECT_EQ(query_file(paths.database, "SELECT id FROM meetings ORDER BY id"),
              (test::Rows{{"meeting-1"}, {"meeting-2"}}));
}

// The legacy file is considered only while there is no database. Here it appears after the first
// open and must not replace or add to what is there.
TEST(Manager, IgnoresLegacyFileWhenDatabaseExists) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    ASSERT_TRUE(DatabaseManager::open_in(dir));
    make_legacy(paths.legacy, FIRST_SCHEMA_LEGACY);
    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m);
    m->cleanup();
    // An adoption would have brought one meeting, so zero shows that the legacy file was left out.
    EXPECT_EQ(query_file(paths.database, "SELECT count(*) FROM meetings")[0][0], "0");
}

// Overwrites the b-tree page header of the object `name` so SQLite reports the file as malformed.
void break_page_of(const fs::path& db, const std::string& name) {
    int root = 0, page_size = 0;
    {
        // The connection must be closed before the raw write, so that it cannot hold or write back
        // the page. The name goes into the SQL as it is, so pass plain object names only.
        auto c = open_file(db);
        root = std::stoi(query(*c, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'")[0][0]);
        page_size = std::stoi(query(*c, "PRAGMA page_size")[0][0]);
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1: root page 5 with pages of 4096 bytes starts at byte 16384. Page
    // 1 also carries the file header, but it is the root of sqlite_master itself, so an object
    // found there never has it as its root.
    f.seekp(static_cast<std::streamoff>(root - 1) * page_size);
    // A b-tree page header is 8 or 12 bytes long, so 16 bytes cover it whole, and 0xff is not a
    // valid page type.
    const std::string junk(16, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Each case adds one thing to an otherwise acceptable legacy file. The refusal must name it,
// create no database and leave no working copy behind.
TEST(Manager, RefusesUntrustedLegacyFilesAndLeavesThemUnchanged) {
    struct Case {
        const char* name;
        const char* sql;
        const char* message;
        // When set, the root page of the index is overwritten after the file is built, since SQL
        // alone cannot produce that damage.
        bool corrupt_index = false;
    };
    const Case cases[] = {
        {"trigger", "CREATE TRIGGER t AFTER INSERT ON meetings BEGIN DELETE FROM transcripts; END;",
         "contains the trigger \"t\""},
        {"view", "CREATE VIEW v AS SELECT * FROM meetings;", "contains the view \"v\""},
        {"virtual table", "CREATE VIRTUAL TABLE search USING fts5(body);", "contains the table \"search\""},
        {"damaged index", "CREATE INDEX idx_titles ON meetings(title);", "integrity check failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = qv::test::make_temp_dir("appdata");
        auto paths = DatabasePaths::in(dir);
        make_legacy(paths.legacy, std::string(FIRST_SCHEMA_LEGACY) + c.sql);
        // Only the index is damaged, so reading the tables would not run into it; it takes the
        // integrity check to find it.
        if (c.corrupt_index) break_page_of(paths.legacy, "idx_titles");
        const std::string bytes = file_bytes(paths.legacy);

        auto m = DatabaseManager::open_in(dir);
        ASSERT_FALSE(m);
        // The kind separates a file turned down by its content from one that could not be read.
        EXPECT_EQ(m.error().kind, DbErrorKind::Refused);
        EXPECT_NE(m.error().to_string().find(c.message), std::string::npos) << m.error().to_string();
        EXPECT_NE(m.error().to_string().find("The file was not changed."), std::string::npos);
        EXPECT_TRUE(file_bytes(paths.legacy) == bytes);
        EXPECT_FALSE(fs::exists(paths.database));
        // The legacy file must be the only entry, which also rules out -wal and -shm files and
        // half-made copies.
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename(), "morquel_tavrine.db") << "left behind: " << entry.path();
        }
    }
}

// Import takes two steps: the chosen file is copied to the legacy path in the data folder, and the
// database is then made from that. Both results are checked.
TEST(Manager, ImportCopiesTheChosenFileToTheImportTarget) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto elsewhere = qv::test::make_temp_dir("picked") / "old backup.db";
    make_legacy(elsewhere, FIRST_SCHEMA_LEGACY);
    // A mode with group read but nothing for others, so that the comparison below can tell a mode
    // taken from the source from a default one.
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::string bytes = file_bytes(elsewhere);

    auto m = DatabaseManager::import_legacy_database(dir, elsewhere);
    ASSERT_TRUE(m) << m.error().to_string();
    m->cleanup();
    auto paths = DatabasePaths::in(dir);
    EXPECT_TRUE(file_bytes(elsewhere) == bytes);
    EXPECT_EQ(fs::status(paths.legacy).permissions(), fs::status(elsewhere).permissions());
    EXPECT_EQ(query_file(paths.legacy, "SELECT title FROM meetings"), (test::Rows{{"Weekly sync"}}));
    EXPECT_EQ(query_file(paths.database, "SELECT title FROM meetings"), (test::Rows{{"Weekly sync"}}));

    // Importing the import target itself copies nothing.
    auto dir2 = qv::test::make_temp_dir("appdata");
    make_legacy(DatabasePaths::in(dir2).legacy, FIRST_SCHEMA_LEGACY);
    const std::string target_bytes = file_bytes(DatabasePaths::in(dir2).legacy);
    // Source and target are one file here. Copying it onto itself could damage the user's only
    // copy, so its bytes must stay the same.
    auto m2 = DatabaseManager::import_legacy_database(dir2, DatabasePaths::in(dir2).legacy);
    ASSERT_TRUE(m2) << m2.error().to_string();
    m2->cleanup();
    EXPECT_TRUE(file_bytes(DatabasePaths::in(dir2).legacy) == target_bytes);
}

// A source in write-ahead-log mode, whose log was folded in and removed when its program closed it:
// SQLite would make a new -wal and -shm beside any file it opens, even read-only. Nothing appears
// beside the user's file, however it is taken.
TEST(Manager, TakingALegacyFileLeavesNothingBesideIt) {
    struct Case {
        const char* name;
        bool picked;         // chosen by the user elsewhere, not found in the data folder
        bool picked_target;  // the import target itself chosen
    } cases[] = {{"adopted from the data folder", false, false},
                 {"imported from elsewhere", true, false},
                 {"the import target chosen", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = qv::test::make_temp_dir("appdata");
        auto paths = DatabasePaths::in(dir);
        // Choosing the import target means passing the legacy path in the data folder, so only the
        // middle case has its source in another folder.
        const fs::path source =
            c.picked && !c.picked_target ? qv::test::make_temp_dir("picked") / "old.db" : paths.legacy;
        {
            // Closing this only connection at the end of the block folds the log in and deletes
            // it, while the file's header still says write-ahead-log mode.
            auto writer = open_file(source, true);
            exec(*writer, "PRAGMA journal_mode = WAL;");
            exec(*writer, FIRST_SCHEMA_LEGACY);
        }
        // Without this check, a log left by the writer could be mistaken below for one made by the
        // manager.
        ASSERT_FALSE(fs::exists(source.string() + "-wal"));
        const std::string bytes = file_bytes(source);

        // The two entry points must behave alike: import for a file the user picked, a normal open
        // for one found in the data folder.
        auto m =
            c.picked ? DatabaseManager::import_legacy_database(dir, source) : DatabaseManager::open_in(dir);
        ASSERT_TRUE(m) << m.error().to_string();
        m->cleanup();
        EXPECT_FALSE(fs::exists(source.string() + "-wal"));
        EXPECT_FALSE(fs::exists(source.string() + "-shm"));
        EXPECT_TRUE(file_bytes(source) == bytes);
        EXPECT_EQ(query_file(paths.database, "SELECT title FROM meetings"), (test::Rows{{"Weekly sync"}}));
    }
}

// Both paths end in the same message, so an empty path is treated as a file that does not exist.
// The import must stop before it creates a database, or the user would be left with an empty one.
TEST(Manager, ImportOfMissingOrEmptyPathIsAnIoError) {
    for (const char* path : {"", "/nonexistent/quorvantelix.db"}) {
        auto dir = qv::test::make_temp_dir("appdata");
        auto m = DatabaseManager::import_legacy_database(dir, path);
        ASSERT_FALSE(m) << path;
        EXPECT_EQ(m.error().to_string(), "error communicating with database: No such file or directory")
            << path;
        EXPECT_FALSE(fs::exists(DatabasePaths::in(dir).database));
    }
}

// A file that is no database at all is not a case for recovery: no quarantine copy is made and the
// file keeps its bytes.
TEST(Manager, RandomBytesFailWithoutRecovery) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::string noise(8192, '\0');
    for (auto& ch : noise) ch = static_cast<char>(gen());
    qv::test::write_file(paths.database, noise);
    auto m = DatabaseManager::open_in(dir);
    ASSERT_FALSE(m);
    // The error, then where the file is and what the user can do about it.
    EXPECT_EQ(
        m.error().to_string(),
        "error returned from database: file is not a database — Quorvantelix could not open its database " +
            paths.database.string() +
            "; the file was left as it is. To get your meetings back, quit Quorvantelix and put a backup of "
            "that file in its place; to start again with an empty database, move the file elsewhere and "
            "start Quorvantelix again.");
    EXPECT_TRUE(file_bytes(paths.database) == noise);
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find("quarantine"), std::string::npos);
    }
}

// Directory order is unspecified, so tests index the result only after checking that it has
// exactly one entry.
std::vector<fs::path> quarantine_folders(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("morquel_tavrine-quarantine-"))
            found.push_back(entry.path());
    }
    return found;
}

// A write-ahead log left from another life of the file makes SQLite read pages that are not there:
// the files are copied to quarantine, the side files removed, and the second attempt opens the file.
TEST(Manager, StaleWalIsQuarantinedThenRemovedAndTheRetryOpens) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    // Makes a migrated database and lets the manager go at once, so that the side files can be
    // replaced below.
    ASSERT_TRUE(DatabaseManager::open_in(dir));

    auto other = qv::test::make_temp_dir("other") / "other.sqlite";
    // The writer stays open while its side files are copied, because closing it would delete them.
    auto writer = open_file(other, true);
    exec(*writer, "PRAGMA journal_mode = WAL;");
    // Each table takes at least one page, so this file grows to more than 300 pages and its later
    // log entries refer to page numbers beyond the end of a much smaller database.
    for (int i = 0; i < 300; ++i) exec(*writer, "CREATE TABLE filler_" + std::to_string(i) + " (a, b, c);");
    // Truncating first empties the log, so afterwards it holds only the pages of the next commit.
    // Switching automatic checkpoints off keeps them there.
    exec(*writer, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;");
    exec(*writer, "CREATE TABLE in_the_log (x);");
    fs::copy_file(other.string() + "-wal", paths.wal, fs::copy_options::overwrite_existing);
    fs::copy_file(other.string() + "-shm", paths.shm, fs::copy_options::overwrite_existing);
    // Read before the manager opens anything, since the retry removes the side files and may write
    // to the database.
    const std::string db_bytes = file_bytes(paths.database), wal_bytes = file_bytes(paths.wal),
                      shm_bytes = file_bytes(paths.shm);

    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m) << m.error().to_string();
    m->cleanup();
    auto folders = quarantine_folders(dir);
    ASSERT_EQ(folders.size(), 1u);
    // The copy must equal the bytes from before the open, which shows that it was made before
    // recovery changed anything.
    EXPECT_TRUE(file_bytes(folders[0] / "morquel_tavrine.sqlite") == db_bytes);
    EXPECT_TRUE(file_bytes(folders[0] / "morquel_tavrine.sqlite-wal") == wal_bytes);
    // The index of the log is derived data that SQLite may rebuild while reading; it is kept all the same.
    EXPECT_EQ(fs::file_size(folders[0] / "morquel_tavrine.sqlite-shm"), shm_bytes.size());
    // The retry finds the database's own content again, with its full set of migrations, and
    // nothing from the foreign log.
    EXPECT_EQ(query_file(paths.database, "SELECT count(*) FROM _qv_migrations")[0][0], "23");
}

// Here the damage is in the database file itself, so removing the side files does not help. The
// retry fails as well, and its error must tell the user where the copy is.
TEST(Manager, MalformedFileIsQuarantinedAndTheSecondErrorReturned) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    ASSERT_TRUE(DatabaseManager::open_in(dir));
    // Opening has to look up which migrations have run, so a broken root page of this table is met
    // on each attempt.
    break_page_of(paths.database, "_qv_migrations");
    // Both side files are put in place by hand, so that the test can show they are copied to
    // quarantine along with the database.
    qv::test::write_file(paths.wal, "");
    qv::test::write_file(paths.shm, std::string(32768, '\0'));
    const std::string db_bytes = file_bytes(paths.database);

    auto m = DatabaseManager::open_in(dir);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().to_string().find("malformed"), std::string::npos) << m.error().to_string();
    auto folders = quarantine_folders(dir);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(file_bytes(folders[0] / "morquel_tavrine.sqlite") == db_bytes);
    EXPECT_TRUE(fs::exists(folders[0] / "morquel_tavrine.sqlite-wal"));
    EXPECT_EQ(fs::file_size(folders[0] / "morquel_tavrine.sqlite-shm"), 32768u);
    EXPECT_TRUE(file_bytes(paths.database) == db_bytes) << "the database file itself is never deleted";
    EXPECT_NE(
        m.error().to_string().find("A copy of the damaged files was kept in " + folders[0].string() + "."),
        std::string::npos)
        << m.error().to_string();

    // Started again over the same file (its side files gone now), the same copy is named.
    auto again = DatabaseManager::open_in(dir);
    ASSERT_FALSE(again);
    // The same damage must not add another copy on every start, so the list of folders stays as it
    // was.
    EXPECT_EQ(quarantine_folders(dir), folders);
    EXPECT_NE(again.error().to_string().find(folders[0].string()), std::string::npos);
}

// Recovery is for damaged files only. A migration record that does not match must be reported as
// it is, without a quarantine copy and without deleting side files.
TEST(Manager, OtherFailuresTouchNoFile) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    ASSERT_TRUE(DatabaseManager::open_in(dir));
    {
        auto c = open_file(paths.database);
        // Changes the recorded checksum of one migration, so the open fails on a comparison in a
        // file that SQLite reads without trouble.
        exec(*c, "UPDATE _qv_migrations SET checksum = zeroblob(48) WHERE version = 20251006000000");
    }
    // Placed here only so that its survival can be checked; the recovery path would have removed
    // it.
    qv::test::write_file(paths.shm, std::string(32768, '\0'));
    auto m = DatabaseManager::open_in(dir);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().to_string().find("20251006000000"), std::string::npos);
    EXPECT_TRUE(quarantine_folders(dir).empty());
    EXPECT_TRUE(fs::exists(paths.shm));
}

// Rows read from a copy of the database file alone, as SQLite reads it once the log is gone.
std::string rows_in_file(const fs::path& database, const std::string& table) {
    // A new folder for each call keeps an earlier copy, or side files next to it, from being read
    // instead.
    const fs::path copy = qv::test::make_temp_dir("main-file") / "copy.sqlite";
    std::error_code ec;
    fs::copy_file(database, copy, ec);
    sqlite3* db = nullptr;
    std::string out = "unreadable";
    if (!ec && sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT count(*) FROM " + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = std::to_string(sqlite3_column_int(st, 0));
        // Finalizing and closing a null pointer does nothing in SQLite, so the early failures can
        // share this path. A failed open can still leave a handle that needs closing.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Each commit through the pool reaches the database file shortly after, with nobody waiting for it.
TEST(Manager, CommitsReachTheDatabaseFileWhileItIsOpen) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m) << m.error().to_string();
    {
        // The block ends before the polling starts, so the connection is back in the pool and
        // holds nothing up.
        auto c = m->pool().acquire();
        ASSERT_TRUE(c);
        exec(c->get(),
             "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'One', 'a', 'b')");
    }
    // The deadline is generous because it matters only on failure; normally the loop ends as soon
    // as the row is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rows_in_file(paths.database, "meetings") != "1" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reads once more, so that a timeout fails here and shows the last value found.
    EXPECT_EQ(rows_in_file(paths.database, "meetings"), "1");
    // Cleanup has to come last: closing the database folds the log in, which would hide a commit
    // that never reached the file on its own.
    m->cleanup();
}

// A log whose last commit never reached the file, cut inside that commit's frames and without its
// index: the log is copied aside before SQLite opens it, and the user is told where.
TEST(Manager, ALogCutBeforeChangesTheFileLacksIsKeptAndSaid) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto paths = DatabasePaths::in(dir);
    {
        // Creates and migrates the database first and closes it, so that the log made below holds
        // just the two inserts.
        auto m = DatabaseManager::open_in(dir);
        ASSERT_TRUE(m) << m.error().to_string();
        m->cleanup();
    }
    {
        auto c = open_file(paths.database);
        // Closing the last connection normally folds the log in and deletes it. This switch turns
        // that off, so the log is still there after the block.
        sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        exec(*c, "PRAGMA wal_autocheckpoint = 0;");
        // Two separate statements make two commits, each with its own frames in the log. That is
        // why the cut below can cost m2 and leave m1.
        exec(*c, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'One', 'a', 'b')");
        exec(*c, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m2', 'Two', 'a', 'b')");
    }
    // Without the index SQLite has to scan the log again and stops at the last commit that is
    // complete.
    fs::remove(paths.shm);
    // A frame is a 24-byte header and one page of at least 512 bytes, so cutting 100 bytes spoils
    // the final frame and nothing before it.
    fs::resize_file(paths.wal, fs::file_size(paths.wal) - 100);
    const std::string cut = file_bytes(paths.wal);
    // Files another program left readable by everyone: the copies are the user's data all the same.
    for (const auto& p : {paths.database, paths.wal})
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);

    // This open succeeds, unlike those that end in recovery, so the loss has to be reported
    // through notices instead of an error.
    auto m = DatabaseManager::open_in(dir);
    ASSERT_TRUE(m) << m.error().to_string();
    auto folders = quarantine_folders(dir);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(file_bytes(folders[0] / "morquel_tavrine.sqlite-wal") == cut);
    // The sources were readable by group and others, so a plain copy of the modes would fail this
    // check; each copy must be 0600.
    for (const auto& entry : fs::directory_iterator(folders[0]))
        EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    ASSERT_EQ(m->notices().size(), 1u);
    EXPECT_EQ(m->notices()[0].title, "Recent changes could not be restored");
    EXPECT_NE(m->notices()[0].message.find("A copy of the database and its journal was kept in " +
                                           folders[0].string()),
              std::string::npos)
        << m->notices()[0].message;
    {
        // The first commit is in the part of the log SQLite still applies.
        auto c = m->pool().acquire();
        ASSERT_TRUE(c);
        // The insert of m2 is lost because its commit is incomplete in the log. This is the change
        // that the notice tells the user about.
        EXPECT_EQ(query(c->get(), "SELECT id FROM meetings ORDER BY id"), (test::Rows{{"m1"}}));
    }
    m->cleanup();
}

}  // namespace
}  // namespace qv::database
