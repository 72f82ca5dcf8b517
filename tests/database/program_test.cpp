// The database in the real program, headless: a first launch announced and ended through the
// commands, the database opened at the next start and closed at exit, and an unopenable file that
// stops the start-up.
#include <gtest/gtest.h>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::HeadlessProgram;
using qv::test::in_order;
using qv::test::Program;

// The program in headless mode with its own data folder.
qv::test::ProgramOptions with_data_home(const fs::path& data_home) {
    return {.env = {{"XDG_DATA_HOME", data_home.string()}}};
}

TEST(DatabaseInProgram, FirstLaunchThenFreshDatabaseThenReopenedAtNextStart) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path database = data_home / "com.morvek.quorvantelix-v2" / "morquel_tavrine.sqlite";
    {
        HeadlessProgram app(with_data_home(data_home));
        ASSERT_NE(app.port(), 0) << app.program().log();
        ASSERT_TRUE(app.program().wait_log("Emitted first-launch-detected after delay"))
            << app.program().log();
        EXPECT_FALSE(fs::exists(database));
        EXPECT_EQ(app.call("check_first_launch"), "200 true");

        auto events = app.events();
        EXPECT_EQ(app.call("initialize_fresh_database"), "200 null");
        auto initialized = events->wait_for_event("database-initialized");
        ASSERT_TRUE(initialized);
        EXPECT_TRUE(initialized->is_null()) << initialized->dump();
        EXPECT_EQ(app.call("check_first_launch"), "200 false");
        EXPECT_EQ(app.call("import_and_initialize_database"),
                  "400 \"invalid args `legacyDbPath` for command `import_and_initialize_database`: command "
                  "import_and_initialize_database missing required key legacyDbPath\"");
        EXPECT_EQ(app.program().terminate(), 0);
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
    qv::test::write_file(dir / "morquel_tavrine.sqlite", std::string(8192, '\x7f'));
    Program program(with_data_home(data_home));
    auto status = program.wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(program.wait_log("Failed to initialize database")) << program.log();
    EXPECT_NE(program.log().find("file is not a database"), std::string::npos) << program.log();
    EXPECT_EQ(program.log().find("Initializing bundled templates directory..."), std::string::npos);
}

}  // namespace
