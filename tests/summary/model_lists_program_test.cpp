// The model-list commands in the real program, headless: the program registers their services at
// start-up, so the settings page's calls are answered (no provider or Ollama server is reached).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ModelListsInProgram, TheSettingsPagesListCallsAreAnswered) {
    const fs::path cli = qv::test::make_temp_dir("cli");
    fs::create_symlink(qv::test::source_dir() / "tests/fakes/ollama", cli / "ollama");
    qv::test::write_file(cli / "stdout",
                         "NAME ID SIZE MODIFIED\nllama3:latest 365c0bd3 4.7 GB 2 weeks ago\n");
    const char* path = std::getenv("PATH");
    qv::test::ProgramOptions options;
    options.env = {{"PATH", cli.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    qv::test::HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();

    const Json openai = app.result("get_openai_models", {{"apiKey", "   "}});
    ASSERT_TRUE(openai.is_array()) << openai.dump();
    EXPECT_EQ(openai.size(), 23u);
    EXPECT_EQ(openai[0].dump(), R"({"id":"gpt-5"})");

    // A local endpoint nothing listens on: the listing falls back to the tool.
    const Json endpoint = "http://127.0.0.1:" + std::to_string(qv::test::refused_loopback_port());
    EXPECT_EQ(app.result("get_ollama_models", {{"endpoint", endpoint}}).dump(),
              R"([{"name":"llama3:latest","id":"365c0bd3","size":"4.7 GB","modified":"2 weeks ago"}])");
}

}  // namespace
