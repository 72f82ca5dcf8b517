// Start-up, first launch, legacy import, fresh initialisation, the location commands and the exit
// step, driven through a fake host.
#include "database/commands.hpp"

#include <gtest/gtest.h>

#include "database/setup.hpp"
#include "db_helpers.hpp"
#include "fake_host.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

using test::FakeHost;

// The old table has no folder_path column, which lets the import test tell a migrated table from
// one that was merely copied.
const char* LEGACY = R"(
    CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    INSERT INTO meetings VALUES ('m1', 'Kick-off', '2025-01-01 09:00:00', '2025-01-01 09:00:00');
)";

// Returns the names in the order they were emitted, so callers check order and count together. It
// also checks on the way that the events carry no payload.
std::vector<std::string> event_names(FakeHost& host) {
    std::vector<std::string> names;
    for (auto& [name, payload] : host.events()) {
        EXPECT_TRUE(payload.is_null()) << name;
        names.push_back(name);
    }
    return names;
}

TEST(FirstLaunch, AnnouncedThenEndedByFreshInitialisation) {
    // The subfolder is deliberately not created, or the check that start-up leaves nothing on disk
    // would prove nothing.
    auto dir = qv::test::make_temp_dir("appdata") / "com.morvek.quorvantelix-v2";
    auto host = std::make_shared<FakeHost>(dir);
    host->recommended = "qwen3.5:9b";

    // A missing database isn't a failure: start-up succeeds, registers no state and leaves the
    // next step to the first-launch commands.
    ASSERT_TRUE(initialize_database_on_startup(host));
    EXPECT_FALSE(fs::exists(dir)) << "a first launch creates nothing";
    EXPECT_EQ(host->app_state(), nullptr);
    EXPECT_EQ(commands::check_first_launch(*host).value(), true);
    // The event may arrive after the start-up call has returned, so it is waited for. That also
    // settles its place ahead of "database-initialized" in the list compared below.
    ASSERT_TRUE(host->wait_for_event("first-launch-detected"));

    auto r = commands::initialize_fresh_database(*host);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_NE(host->app_state(), nullptr);
    EXPECT_EQ(event_names(*host),
              (std::vector<std::string>{"first-launch-detected", "database-initialized"}));
    EXPECT_EQ(commands::check_first_launch(*host).value(), false);

    auto conn = host->app_state()->db_manager.pool().acquire();
    // The model is the host's recommendation set above; the other values are defaults of the fresh
    // initialisation. The query helper shows an SQL null as the text "NULL".
    EXPECT_EQ(test::query(**conn, "SELECT id, provider, model, whisperModel, ollamaEndpoint FROM settings"),
              (test::Rows{{"1", "builtin-ai", "qwen3.5:9b", "large-v3-turbo", "NULL"}}));
    EXPECT_EQ(test::query(**conn, "SELECT id, provider, model FROM transcript_settings"),
              (test::Rows{{"1", "parakeet", "parakeet-tdt-0.6b-v3-int8"}}));
}

TEST(FirstLaunch, FailedRecommendationFallsBackToTheSmallestModel) {
    // No recommendation is set on this host, which makes the lookup fail. Initialisation must
    // still succeed, as the ASSERT below requires.
    auto host = std::make_shared<FakeHost>(qv::test::make_temp_dir("appdata"));
    ASSERT_TRUE(commands::initialize_fresh_database(*host));
    auto conn = host->app_state()->db_manager.pool().acquire();
    EXPECT_EQ(test::query(**conn, "SELECT model FROM settings")[0][0], "qwen3.5:2b");
}

TEST(FirstLaunch, SecondInitialisationKeepsTheFirstDatabaseAndItsSettings) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto host = std::make_shared<FakeHost>(dir);
    host->recommended = "qwen3.5:4b";
    ASSERT_TRUE(commands::initialize_fresh_database(*host));
    auto first = host->app_state();
    {
        // The inner block gives the connection back to the pool before the second initialisation
        // runs.
        auto conn = first->db_manager.pool().acquire();
        // Both values differ from what initialisation writes, so a second write of the settings
        // would show up as "builtin-ai" and "qwen3.5:4b".
        test::exec(**conn, "UPDATE settings SET provider = 'openai', model = 'gpt-4o'");
    }
    auto again = commands::initialize_fresh_database(*host);
    ASSERT_TRUE(again);
    // The same state object must stay registered, since callers may still hold it. The event is
    // emitted again all the same, so a listener waiting on the second call gets its answer.
    EXPECT_EQ(host->app_state(), first);
    EXPECT_EQ(event_names(*host), (std::vector<std::string>{"database-initialized", "database-initialized"}));
    auto conn = first->db_manager.pool().acquire();
    EXPECT_EQ(test::query(**conn, "SELECT provider, model FROM settings"),
              (test::Rows{{"openai", "gpt-4o"}}));
}

TEST(Startup, ExistingDatabaseIsOpenedAndRegistered) {
    auto dir = qv::test::make_temp_dir("appdata");
    // Creates the database file and drops the manager at the end of the statement, so start-up has
    // to open the file by itself.
    ASSERT_TRUE(DatabaseManager::open_in(dir));
    auto host = std::make_shared<FakeHost>(dir);
    ASSERT_TRUE(initialize_database_on_startup(host));
    ASSERT_NE(host->app_state(), nullptr);
    EXPECT_EQ(commands::check_first_launch(*host).value(), false);
    // The exit step checkpoints the log and closes the pool.
    cleanup_database_on_exit(*host);
    // The state stays registered after the exit step, but its pool hands out no more connections:
    // a late caller gets PoolClosed instead of a connection.
    auto refused = host->app_state()->db_manager.pool().acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DbErrorKind::PoolClosed);
    // file_size throws for a missing file, so the log must still be on disk as well as empty. A
    // size of zero shows that its pages were moved into the database file.
    EXPECT_EQ(fs::file_size(DatabasePaths::in(dir).wal), 0u);
}

TEST(Startup, UnopenableDatabaseStopsTheStartup) {
    auto dir = qv::test::make_temp_dir("appdata");
    // These bytes lack the header a SQLite file starts with, so the file exists, and isn't a first
    // launch, but can't be opened.
    qv::test::write_file(DatabasePaths::in(dir).database, std::string(4096, '\x5a'));
    auto host = std::make_shared<FakeHost>(dir);
    auto r = initialize_database_on_startup(host);
    ASSERT_FALSE(r);
    // The cause, then what to do about the file, which is named and left as it is.
    EXPECT_EQ(
        r.error().rfind(
            "Failed to initialize database manager: error returned from database: file is not a database — ",
            0),
        0u)
        << r.error();
    // The path differs on each run, so it is searched for separately from the fixed start of the
    // message.
    EXPECT_NE(r.error().find(DatabasePaths::in(dir).database.string() + "; the file was left as it is"),
              std::string::npos)
        << r.error();
    EXPECT_EQ(host->app_state(), nullptr);

    // A folder of that name counts as a database too, and fails to open.
    auto dir2 = qv::test::make_temp_dir("appdata");
    fs::create_directories(DatabasePaths::in(dir2).database);
    auto host2 = std::make_shared<FakeHost>(dir2);
    EXPECT_EQ(commands::check_first_launch(*host2).value(), false);
    EXPECT_FALSE(initialize_database_on_startup(host2));

    // Without an app data folder it can't be known whether a database exists, so both calls report
    // an error and neither answers "first launch".
    auto nowhere = std::make_shared<FakeHost>(std::nullopt);
    EXPECT_EQ(initialize_database_on_startup(nowhere).error(), "failed to get app data dir");
    EXPECT_EQ(commands::check_first_launch(*nowhere).error(), "failed to get app data dir");
    cleanup_database_on_exit(*nowhere);  // first launch: only a warning
}

TEST(Import, DefaultLegacyFileIsImportedInPlace) {
    auto dir = qv::test::make_temp_dir("appdata");
    auto host = std::make_shared<FakeHost>(dir);
    {
        // The connection closes at the end of this block, before the bytes are read, so the
        // comparison after the import starts from a finished file.
        auto c = test::open_file(DatabasePaths::in(dir).legacy, true);
        test::exec(*c, LEGACY);
    }
    const std::string bytes = test::file_bytes(DatabasePaths::in(dir).legacy);
    EXPECT_EQ(commands::check_first_launch(*host).value(), true)
        << "a legacy file alone is still a first launch";
    auto found = commands::check_default_legacy_database(*host);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->is_string());
    // The chosen path is already the place where import keeps its copy of a legacy file, so source
    // and target are the same file here. Copying it onto itself could truncate it.
    auto r = commands::import_and_initialize_database(*host, found->get<std::string>());
    ASSERT_TRUE(r) << r.error();
    // Migration must work on the new database and leave the source as it was. EXPECT_TRUE keeps a
    // failure from printing two binary files.
    EXPECT_TRUE(test::file_bytes(DatabasePaths::in(dir).legacy) == bytes);
    EXPECT_EQ(event_names(*host), (std::vector<std::string>{"database-initialized"}));
    auto conn = host->app_state()->db_manager.pool().acquire();
    // The row has survived and folder_path can be queried, although the legacy table didn't have
    // that column.
    EXPECT_EQ(test::query(**conn, "SELECT title, folder_path FROM meetings"),
              (test::Rows{{"Kick-off", "NULL"}}));
}

TEST(Import, ExistingDatabaseIsOpenedEvenThoughTheChosenFileIsCopied) {
    auto dir = qv::test::make_temp_dir("appdata");
    // A current database, with no meetings in it, is already in place before the import is asked
    // for.
    ASSERT_TRUE(DatabaseManager::open_in(dir));
    auto picked = qv::test::make_temp_dir("picked") / "old.db";
    {
        auto c = test::open_file(picked, true);
        test::exec(*c, LEGACY);
    }
    auto host = std::make_shared<FakeHost>(dir);
    ASSERT_TRUE(commands::import_and_initialize_database(*host, picked.string()));
    // The two counts tell the steps apart: the copy in the legacy place holds the one meeting,
    // while the opened database still has none. Existing data is thus neither replaced nor merged.
    EXPECT_EQ(test::query_file(DatabasePaths::in(dir).legacy, "SELECT count(*) FROM meetings")[0][0], "1");
    auto conn = host->app_state()->db_manager.pool().acquire();
    EXPECT_EQ(test::query(**conn, "SELECT count(*) FROM meetings")[0][0], "0");
}

TEST(Import, FailuresRegisterNothingAndEmitNothing) {
    auto trigger_file = qv::test::make_temp_dir("picked") / "bad.db";
    {
        // This trigger would empty the table after any insert, so a file that looks ordinary could
        // lose its meetings later on. The import refuses it and names the trigger as the reason.
        auto c = test::open_file(trigger_file, true);
        test::exec(*c, std::string(LEGACY) +
                           "CREATE TRIGGER wipe AFTER INSERT ON meetings BEGIN DELETE FROM meetings; END;");
    }
    const std::pair<std::string, std::string> cases[] = {
        {"", "Failed to import database: error communicating with database: No such file or directory"},
        {trigger_file.string(),
         "Failed to import database: The database file cannot be used: it contains the trigger"},
    };
    // A new host and folder for each path keep state or events of one failure from hiding in the
    // next.
    for (const auto& [path, message] : cases) {
        auto host = std::make_shared<FakeHost>(qv::test::make_temp_dir("appdata"));
        auto r = commands::import_and_initialize_database(*host, path);
        ASSERT_FALSE(r) << path;
        // rfind with position 0 matches at the very start or not at all, so this is a prefix test
        // that leaves the rest of the message free.
        EXPECT_EQ(r.error().rfind(message, 0), 0u) << r.error();
        EXPECT_EQ(host->app_state(), nullptr);
        EXPECT_TRUE(host->events().empty());
    }
}

TEST(Location, CheckHomebrewDatabase) {
    auto dir = qv::test::make_temp_dir("brew");
    qv::test::write_file(dir / "empty.db", "");
    qv::test::write_file(dir / "full.db", std::string(4096, 'x'));
    // The second argument is the one path the command is willing to look at. Passing the same path
    // twice lets the state of the file alone decide the answer.
    auto at = [](const fs::path& p) { return commands::check_homebrew_database(p.string(), p.string()); };
    EXPECT_TRUE(at(dir).is_null());
    EXPECT_TRUE(at(dir / "missing.db").is_null());
    EXPECT_TRUE(at(dir / "empty.db").is_null());
    // Of the four paths tried this way, the file with content is the one reported; a folder, a
    // missing file and an empty file give null.
    EXPECT_EQ(at(dir / "full.db").dump(), R"({"exists":true,"size":4096})");
    // Any other file is not looked at, whatever it holds.
    EXPECT_TRUE(commands::check_homebrew_database((dir / "full.db").string()).is_null());
    // Here the file has content but isn't the expected path, so the answer is null although both
    // files exist.
    EXPECT_TRUE(
        commands::check_homebrew_database((dir / "full.db").string(), (dir / "empty.db").string()).is_null());
}

TEST(Location, DetectLegacyDatabase) {
    auto dir = qv::test::make_temp_dir("pick");
    fs::create_directories(dir / "both" / "backend");
    fs::create_directories(dir / "nested" / "backend");
    // With a copy in both places, the one directly in the chosen folder wins; "backend" is the
    // fallback, as the "nested" case shows.
    qv::test::write_file(dir / "both" / "morquel_tavrine.db", "x");
    qv::test::write_file(dir / "both" / "backend" / "morquel_tavrine.db", "x");
    qv::test::write_file(dir / "nested" / "backend" / "morquel_tavrine.db", "x");
    qv::test::write_file(dir / "OLD.DB", "x");
    qv::test::write_file(dir / "notes.db", "x");
    // A chosen file is judged by its extension, which is case-sensitive: "notes.db" is returned
    // under any name, while "OLD.DB" gives null. A folder is searched for the fixed file name, and
    // a missing path gives null, not an error.
    const std::pair<fs::path, Json> cases[] = {
        {dir / "OLD.DB", nullptr},
        {dir / "notes.db", (dir / "notes.db").string()},
        {dir / "both", (dir / "both" / "morquel_tavrine.db").string()},
        {dir / "nested", (dir / "nested" / "backend" / "morquel_tavrine.db").string()},
        {dir / "missing", nullptr},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(commands::detect_legacy_database(path.string()), want) << path;
}

TEST(Location, FolderDialogAndDirectoryCommands) {
    auto dir = qv::test::make_temp_dir("appdata") / "not-yet";
    FakeHost host(dir);
    // Asking for the folder merely reports the path. Opening it is what creates it, because a file
    // manager can't show a folder that doesn't exist.
    EXPECT_EQ(commands::get_database_directory(host).value(), Json(dir.string()));
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(commands::open_database_folder(host));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(host.opened, (std::vector<fs::path>{dir}));
    EXPECT_TRUE(commands::check_default_legacy_database(host).value().is_null());

    // The host has no picked path yet, which stands for a cancelled dialog: the result is null and
    // not an error.
    EXPECT_TRUE(commands::select_legacy_database_path(host).is_null());
    EXPECT_EQ(host.dialog_filter, "Database Files:db");
    host.picked = "/tmp/old.db";
    EXPECT_EQ(commands::select_legacy_database_path(host), Json("/tmp/old.db"));

    FakeHost nowhere(std::nullopt);
    // The location commands word this failure differently from start-up and check_first_launch, so
    // the two texts can't share one constant.
    EXPECT_EQ(commands::get_database_directory(nowhere).error(), "Failed to get app data dir: unknown path");
    EXPECT_EQ(commands::open_database_folder(nowhere).error(), "Failed to get app data dir: unknown path");
    EXPECT_EQ(commands::check_default_legacy_database(nowhere).error(),
              "Failed to get app data dir: unknown path");

    // A path on Linux may hold bytes that aren't UTF-8. The valid pair c3 a9 stays as "é", while
    // ff and fe are each replaced by U+FFFD, giving two marks and not one. The result is for
    // display: it no longer names the original file.
    EXPECT_EQ(commands::path_text(fs::path("/data/caf\xc3\xa9/\xff\xfe.db")),
              "/data/café/\xEF\xBF\xBD\xEF\xBF\xBD.db");
}

}  // namespace
}  // namespace qv::database
