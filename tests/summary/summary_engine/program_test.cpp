// The real program builds the model manager at start-up: its log line, the models folder, and the
// commands finding the manager in place.
#include <gtest/gtest.h>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ModelManagerStartup, HeadlessStartBuildsTheManager) {
    const fs::path data = qv::test::make_temp_dir("data");
    qv::test::ProgramOptions options;
    options.env = {{"XDG_DATA_HOME", data.string()}};
    qv::test::HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_TRUE(app.program().wait_log("ModelManager initialized successfully at startup")) << app.log();
    EXPECT_TRUE(fs::is_directory(data / "com.morvek.quorvantelix-v2" / "models" / "summary"));
    // The manager is in place: deletion, which never builds one, finds it.
    EXPECT_EQ(app.call("builtin_ai_delete_model", std::string(R"({"modelName":"gemma3:1b"})")), "200 null");
}

}  // namespace
