// The two commands through the real program, headless, and the server's end when the program quits.
#include <gtest/gtest.h>

#include "support/headless_program.hpp"
#include "voxtral_engine/fake_server.hpp"

namespace {

using nlohmann::json;
using qv::test::FakeSepharune;
using qv::test::HeadlessProgram;
using qv::test::ProgramOptions;

TEST(VoxtralProgram, PrepareAndStatusOverTheBridgeAndTheServerIsKilledAtExit) {
    FakeSepharune fake;
    fake.write(json{{"linger", true}});  // only a kill ends it
    ProgramOptions options;
    options.env = fake.env();
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();

    EXPECT_EQ(app.result("voxtral_status")["state"], "stopped");
    EXPECT_EQ(app.call("voxtral_prepare", std::string(R"({"delayMs":500})")),
              "400 \"Voxtral delay must be 480 or 960 ms.\"");
    const auto prepared = app.result("voxtral_prepare", json{{"delayMs", 480}});
    EXPECT_EQ(prepared["ready"], true);
    EXPECT_EQ(prepared["state"], "ready");
    EXPECT_EQ(prepared["delay_ms"], 480);
    EXPECT_EQ(app.result("voxtral_status"), prepared);
    ASSERT_EQ(fake.pids().size(), 1u);
    const int server = fake.pids()[0];
    EXPECT_TRUE(qv::test::process_exists(server));

    EXPECT_EQ(app.terminate(), 0) << app.log();
    EXPECT_FALSE(qv::test::process_exists(server)) << "the server outlived the program";
    EXPECT_TRUE(fake.lines_read().empty()) << "the program wrote to the server before killing it";
}

}  // namespace
