// The database in the real program, headless: a first launch announced and ended through the
// commands, the database opened at the next start and closed at exit, and an unopenable file that
// stops the start-up; the meetings of a killed run kept in the database file whatever happens to its
// write-ahead log; damaged files set aside once, named, and said.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/xvfb.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::HeadlessProgram;
using qv::test::in_order;
using qv::test::Json;
using qv::test::Program;

// The program in headless mode with its own data folder.
qv::test::ProgramOptions with_data_home(const fs::path& data_home) {
    // The folder decides which database the program finds: a new one gives a first launch, and
    // passing the same one again acts as a restart on the same data.
    return {.env = {{"XDG_DATA_HOME", data_home.string()}}};
}

TEST(DatabaseInProgram, FirstLaunchThenFreshDatabaseThenReopenedAtNextStart) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path database = data_home / "com.morvek.quorvantelix-v2" / "morquel_tavrine.sqlite";
    {
        // The block ends this process before the second one below opens the same files.
        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.program().log();
        ASSERT_TRUE(app.program().wait_log("Emitted first-launch-detected after delay"))
            << app.program().log();
        // Announcing the first launch must not create the database; the file comes with the
        // initialize command below.
        EXPECT_FALSE(fs::exists(database));
        EXPECT_EQ(app.call("check_first_launch"), "200 true");

        // The event stream is opened before the command is sent, so an event emitted during the
        // command is not missed.
        auto events = app.events();
        EXPECT_EQ(app.call("initialize_fresh_database"), "200 null");
        auto initialized = events->wait_for_event("database-initialized");
        ASSERT_TRUE(initialized);
        EXPECT_TRUE(initialized->is_null()) << initialized->dump();
        EXPECT_EQ(app.call("check_first_launch"), "200 false");
        // The refusal names the missing key in camel case, legacyDbPath, while the command itself
        // has a snake case name. Callers have to send the key in that form.
        EXPECT_EQ(app.call("import_and_initialize_database"),
                  "400 \"invalid args `legacyDbPath` for command `import_and_initialize_database`: command "
                  "import_and_initialize_database missing required key legacyDbPath\"");
        EXPECT_EQ(app.program().terminate(), 0);
        // The line that starts the cleanup is listed twice because it is expected twice before the
        // checkpoint line. The order matters too: the checkpoint has to be done before the pool
        // closes.
        EXPECT_TRUE(
            in_order(app.program().log(),
                     {"First launch detected - will notify window when ready", "Initializing fresh database",
                      "Creating database at", "Fresh database initialized successfully with default models",
                      "Application exiting, cleaning up resources...", "Starting database cleanup...",
                      "Starting database cleanup...", "WAL checkpoint completed successfully",
                      "Database connection pool closed", "Database cleanup completed successfully",
                      "Application cleanup complete"}))
            << app.program().log();
    }
    ASSERT_TRUE(fs::exists(database));
    {
        // The second start finds the file and opens it without any command. The database has to be
        // ready before the templates step begins.
        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.program().log();
        ASSERT_TRUE(app.program().wait_log("Initializing bundled templates directory..."));
        EXPECT_TRUE(in_order(app.program().log(),
                             {"Database opened successfully", "Database initialized successfully",
                              "Initializing bundled templates directory..."}))
            << app.program().log();
        EXPECT_EQ(app.call("check_first_launch"), "200 false");
        EXPECT_EQ(app.program().terminate(), 0);
    }
}

TEST(DatabaseInProgram, UnopenableDatabaseStopsTheStartup) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path dir = data_home / "com.morvek.quorvantelix-v2";
    fs::create_directories(dir);
    // These 8192 bytes lack the SQLite header, so SQLite rejects the file as not being a database
    // at all. The test with the overwritten schema further down covers a file that keeps its
    // header.
    qv::test::write_file(dir / "morquel_tavrine.sqlite", std::string(8192, '\x7f'));
    Program program(with_data_home(data_home));
    // The program has to end by itself here; no signal is sent.
    auto status = program.wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(program.wait_log("Failed to initialize database")) << program.log();
    EXPECT_NE(program.log().find("file is not a database"), std::string::npos) << program.log();
    // Where the file is and what the user can do, on standard error as well.
    EXPECT_NE(program.log().find("setup failed: Failed to initialize database: "), std::string::npos);
    EXPECT_NE(program.log().find("Quorvantelix could not open its database " +
                                 (dir / "morquel_tavrine.sqlite").string() +
                                 "; the file was left as it is. To get your meetings back"),
              std::string::npos)
        << program.log();
    // In a normal start the templates step follows the database, so its absence shows that the
    // start stopped at the failure.
    EXPECT_EQ(program.log().find("Initializing bundled templates directory..."), std::string::npos);
}

// Meetings counted in a copy of the database file alone, as a backup that takes only that file has them.
int meetings_in_main_file(const fs::path& database) {
    // The copy goes to a new folder without its -wal file. SQLite looks for the log beside the
    // database under the same name, so commits that exist in the log alone are not counted. Any
    // failure gives -1, which cannot be mistaken for a count.
    const fs::path copy = qv::test::make_temp_dir("main-file") / "copy.sqlite";
    std::error_code ec;
    fs::copy_file(database, copy, ec);
    if (ec) return -1;
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM meetings", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int(st, 0);
        // The statement must be finalized before the close, which otherwise refuses with
        // SQLITE_BUSY. Both calls accept null, and the close stands outside the if because a
        // failed open can still leave a handle to release.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

std::vector<fs::path> quarantine_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    // The iterator gives no particular order, so callers use the first entry only after checking
    // that there is exactly one.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("morquel_tavrine-quarantine-")) out.push_back(e.path());
    return out;
}

// A commit the program has not checkpointed yet, made beside it: the log holds it alone.
void commit_to_the_log_only(const fs::path& database) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // SQLite normally checkpoints when the last connection to a database closes. Turning that off,
    // together with the automatic checkpoint in the SQL below, keeps this connection from moving
    // the commit into the main file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The running program may hold the write lock at this moment, so the insert waits up to 5
    // seconds for it.
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(
                  db,
                  "PRAGMA wal_autocheckpoint = 0; INSERT INTO meetings (id, title, created_at, updated_at) "
                  "VALUES ('late', 'Late', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                  nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// One way to harm the log and whether the next start should speak of it. apply is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct WalDamage {
    const char* name;
    void (*apply)(const fs::path& wal);
    bool refused;  // SQLite refuses frames the log holds: a copy, a log line and a word to the user
};

// Deleting the log leaves no frames to refuse, so that start is expected to stay quiet. The other
// two leave a log whose contents no longer add up.
const WalDamage WAL_DAMAGES[] = {
    {"deleted", [](const fs::path& wal) { fs::remove(wal); }, false},
    {"damaged at byte 32",
     [](const fs::path& wal) {
         std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
         // The WAL header takes the first 32 bytes, so this changes the first byte of the first
         // frame. Frame checksums build on the ones before them, so one bad byte there makes the
         // frames after it unusable as well. Opening with in and out together keeps the rest of
         // the file.
         f.seekp(32);
         f.put('\x5a');
     },
     true},
    {"cut in half", [](const fs::path& wal) { fs::resize_file(wal, fs::file_size(wal) / 2); }, true},
};

TEST(DatabaseInProgram, MeetingsOfAKilledRunSurviveALostDamagedOrCutLog) {
    for (const auto& damage : WAL_DAMAGES) {
        SCOPED_TRACE(damage.name);
        // A new folder for each kind of damage, so a quarantine folder or notice left by one
        // cannot be counted for the next.
        const fs::path data_home = qv::test::make_temp_dir("xdg-data");
        const fs::path dir = data_home / "com.morvek.quorvantelix-v2";
        const fs::path database = dir / "morquel_tavrine.sqlite";
        const fs::path wal = dir / "morquel_tavrine.sqlite-wal";
        {
            HeadlessProgram app(with_data_home(data_home));
            ASSERT_NE(app.port(), 0) << app.log();
            ASSERT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();
            for (int i = 1; i <= 3; ++i) {
                const Json saved = app.result(
                    "api_save_transcript",
                    {{"meetingTitle", "Meeting " + std::to_string(i)},
                     {"transcripts", Json::array({{{"id", "l1"}, {"text", "Hello"}, {"timestamp", "t"}}})}});
                ASSERT_TRUE(saved.contains("meeting_id")) << saved.dump();
            }
            // The checkpoint after the saves brings them into the file itself, with nobody waiting.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (meetings_in_main_file(database) != 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            // The loop also ends when the deadline passes, so the count is taken again here. From
            // this point the three meetings no longer depend on the log.
            ASSERT_EQ(meetings_in_main_file(database), 3) << app.log();
            commit_to_the_log_only(database);
            // SIGKILL skips the exit path, whose checkpoint would carry the late commit into the
            // main file and leave nothing to lose.
            ASSERT_EQ(::kill(app.program().pid(), SIGKILL), 0);
            // The old process has to be gone before its files are changed, or it could still be
            // using them.
            ASSERT_TRUE(app.program().wait_for(30s));
        }
        // A log of 32 bytes would be a header without frames: there would be no byte 32 to change
        // and no commit to lose.
        ASSERT_GT(fs::file_size(wal), 32u);
        damage.apply(wal);
        // Read before the restart, because opening the database may rewrite or remove the log. The
        // deleted log is represented by an empty string, which its branch below does not use.
        const std::string damaged = fs::exists(wal) ? qv::test::read_file(wal) : std::string();

        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.log();
        // The three saved by the program are in the file; the late one lived in the lost log alone.
        EXPECT_EQ(app.result("api_get_meetings").size(), 3u) << app.log();
        const auto folders = quarantine_folders(dir);
        const Json notices = app.result("get_user_notices");
        if (damage.refused) {
            ASSERT_EQ(folders.size(), 1u) << app.log();
            // The copy has to hold the damaged log byte for byte, so it must be taken before
            // SQLite discards the frames it refuses.
            EXPECT_EQ(qv::test::read_file(folders[0] / "morquel_tavrine.sqlite-wal"), damaged);
            EXPECT_TRUE(app.program().wait_log("holds changes that cannot be applied"));
            EXPECT_TRUE(app.program().wait_log("a copy of the database files was kept in \"" +
                                               folders[0].string() + "\""));
            ASSERT_EQ(notices.size(), 1u) << notices.dump();
            EXPECT_EQ(notices[0]["title"], "Recent changes could not be restored");
            EXPECT_NE(notices[0]["message"].get<std::string>().find(
                          "A copy of the database and its journal was kept in " + folders[0].string()),
                      std::string::npos)
                << notices.dump();
        } else {
            // To SQLite a missing log looks like one that was fully applied, so there is nothing
            // to set aside and no word to the user.
            EXPECT_TRUE(folders.empty());
            EXPECT_EQ(app.log().find("cannot be applied"), std::string::npos) << app.log();
            EXPECT_TRUE(notices.empty()) << notices.dump();
        }
        EXPECT_EQ(app.terminate(), 0);
    }
}

TEST(DatabaseInProgram, RepeatedStartsOverADamagedDatabaseKeepOneCopyAndNameIt) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path dir = data_home / "com.morvek.quorvantelix-v2";
    const fs::path database = dir / "morquel_tavrine.sqlite";
    {
        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.log();
        ASSERT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();
        // The clean exit checkpoints the log. A newer copy of the first page left there could
        // otherwise hide the damage made below.
        EXPECT_EQ(app.terminate(), 0);
    }
    {
        // The first page's tree (the schema) overwritten: "database disk image is malformed".
        std::fstream f(database, std::ios::in | std::ios::out | std::ios::binary);
        // The SQLite file header is 100 bytes long and stays intact, so the file still passes as a
        // database. The 3996 bytes written from there end at 4096, the end of a 4096-byte page.
        f.seekp(100);
        const std::string junk(3996, '\xee');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The block above has closed the stream by now, so the junk is on file before it is read back
    // for comparison.
    const std::string damaged = qv::test::read_file(database);
    // The first start makes the copy; the second and third meet the same damage and have to name
    // that folder again instead of adding another.
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        Program program(with_data_home(data_home));
        auto status = program.wait_for(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 101) << program.log();
        const auto folders = quarantine_folders(dir);
        ASSERT_EQ(folders.size(), 1u) << program.log();
        // The copy is compared with the damaged bytes on each start, so a later start may not
        // alter what the first one kept.
        EXPECT_EQ(qv::test::read_file(folders[0] / "morquel_tavrine.sqlite"), damaged);
        EXPECT_TRUE(
            in_order(program.log(), {"setup failed: Failed to initialize database: ",
                                     "A copy of the damaged files was kept in " + folders[0].string() + ".",
                                     "put a backup of that file in its place",
                                     "move the file elsewhere and start Quorvantelix again."}))
            << program.log();
    }
    // After three failed starts the database itself is still as it was: the program copies the
    // damaged file and does not repair, move or replace it.
    EXPECT_EQ(qv::test::read_file(database), damaged);
}

// Started from the desktop, the program has no terminal to read: the message box says the same,
// and the start ends when the user has read it.
TEST(DatabaseInProgram, InTheWindowADatabaseThatCannotOpenIsSaidInAMessageBox) {
    // Declared before the program, so the virtual display is still there when the program is
    // destroyed.
    qv::test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path dir = data_home / "com.morvek.quorvantelix-v2";
    fs::create_directories(dir);
    qv::test::write_file(dir / "morquel_tavrine.sqlite", std::string(8192, '\x7f'));
    auto options = with_data_home(data_home);
    options.display = x.display();
    // With this variable set the program would run headless and show no message box.
    options.unset_env = {"QUORVANTELIX_HEADLESS"};
    Program program(options);
    // The failure is logged in window mode as well, and the log line serves as the sign that the
    // box is about to appear.
    ASSERT_TRUE(program.wait_log("setup failed: Failed to initialize database: ", 60s)) << program.log();
    // The search prints matching window ids, one to a line, and prints nothing until the box is
    // there. The title has to match the one the program gives its message box.
    const std::string find =
        "DISPLAY=" + x.display() + " xdotool search --name 'Quorvantelix could not start' 2>/dev/null";
    std::string window;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         window.empty() && std::chrono::steady_clock::now() < deadline;) {
        if (FILE* p = ::popen(find.c_str(), "r")) {
            char line[64] = {};
            // Takes the first id and cuts the newline, which would otherwise split the shell
            // command built from it below.
            if (std::fgets(line, sizeof line, p))
                window = std::string(line).substr(0, std::strcspn(line, "\n"));
            ::pclose(p);
        }
        if (window.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(window.empty()) << program.log();
    // The start waits for the user.
    EXPECT_FALSE(program.wait_for(500ms));
    // The sync option waits until the window has the focus; a key sent earlier could go nowhere.
    // Return then presses the default button of the box.
    const std::string ok =
        "DISPLAY=" + x.display() + " xdotool windowfocus --sync " + window + " key Return >/dev/null 2>&1";
    ASSERT_EQ(std::system(ok.c_str()), 0);
    auto status = program.wait_for(30s);
    ASSERT_TRUE(status) << program.log();
    // The same exit code as the headless start over a damaged database, so showing the box does
    // not change how the failure is reported.
    EXPECT_EQ(*status, 101);
}

// One damaged file and what should follow from it: where it lies, what causes it to be read, and
// the title of the notice the user gets.
struct DamagedSettings {
    const char* file;     // beside the database unless `in_user_data`
    bool in_user_data;    // notifications.json lives in the user's "Quorvantelix v2" folder
    const char* content;  // what the damaged file holds
    const char* read_by;  // the command that reads it ("" when the start reads it)
    const char* notice_title;
};

// Files that are no JSON at all, and JSON whose record cannot be read.
const DamagedSettings DAMAGED_SETTINGS[] = {
    {"translation_settings.json", false, R"({"settings": {"enabled": tru)", "get_translation_settings",
     "Settings were reset"},
    {"translation_settings.json", false, R"({"settings": {"enabled": "yes"}})", "get_translation_settings",
     "Settings were reset"},
    {"onboarding-status.json", false, R"({"status": {"completed": tru)", "get_onboarding_status",
     "Settings were reset"},
    {"onboarding-status.json", false, R"({"status": {"version": 7, "current_step": 300}})",
     "get_onboarding_status", "Settings were reset"},
    {"notifications.json", true, R"({"consent_given": tru)", "", "Notification settings were reset"},
};

TEST(DatabaseInProgram, DamagedSettingsFilesAreResetWithACopyBesideThemAndSaid) {
    // Each case has its own data folder, so exactly one copy and one notice can be expected.
    for (const auto& c : DAMAGED_SETTINGS) {
        SCOPED_TRACE(std::string(c.file) + " holding " + c.content);
        const fs::path data_home = qv::test::make_temp_dir("xdg-data");
        const fs::path folder =
            c.in_user_data ? data_home / "Quorvantelix v2" : data_home / "com.morvek.quorvantelix-v2";
        fs::create_directories(folder);
        const fs::path file = folder / c.file;
        const std::string garbage = c.content;
        // The file is in place before the program starts, because notifications.json is read
        // during the start and not by a command.
        qv::test::write_file(file, garbage);

        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.log();
        // An empty read_by has a zero first character and takes the other branch, which waits for
        // the start itself to report default permissions.
        if (*c.read_by) {
            // Only the status is compared: the command has to succeed with the settings reset
            // instead of passing the parse error on to the UI.
            EXPECT_EQ(app.call(c.read_by).substr(0, 3), "200") << app.log();
        } else {
            ASSERT_TRUE(app.program().wait_log("Notification system initialized with default permissions"));
        }
        // The settings answer as ever.
        EXPECT_EQ(app.call("get_notification_settings").substr(0, 3), "200") << app.log();

        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with(std::string(c.file) + ".damaged-"))
                copies.push_back(e.path());
        // Exactly one copy is expected although the settings have been asked for more than once by
        // now in some cases; a file that is already reset must not be set aside again.
        ASSERT_EQ(copies.size(), 1u) << app.log();
        // The copy keeps the damaged text unchanged, so the user can still recover values from it
        // by hand.
        EXPECT_EQ(qv::test::read_file(copies[0]), garbage);
        // The log comes through a pipe: wait for its lines rather than read them at once.
        EXPECT_TRUE(app.program().wait_log("\"" + file.string() + "\""));
        EXPECT_TRUE(app.program().wait_log("a copy was kept at \"" + copies[0].string() + "\""));
        const Json notices = app.result("get_user_notices");
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        EXPECT_EQ(notices[0]["title"], c.notice_title);
        // The notice has to name the copy's full path, since its file name has a suffix the user
        // could not work out.
        EXPECT_NE(notices[0]["message"].get<std::string>().find(copies[0].string()), std::string::npos);
        EXPECT_EQ(app.terminate(), 0);
    }
}

}  // namespace
