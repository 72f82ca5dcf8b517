// The built-in AI in the real program, headless, on the real `tolvinard` that the program finds next
// to itself, with a generated tiny model installed as a finished download: a summary of a saved
// meeting, and a live translation of a spoken sentence. Each model answers every prompt with one fixed
// sentence and ends, so what these show is that the program starts the server, the server loads the
// model and answers, and the program stores and publishes those very words.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"
#include "tolvinard/builtin_summary.hpp"
#include "tolvinard/builtin_translation_fixture.hpp"
#include "tolvinard/real_tolvinard.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::HeadlessProgram;
using qv::test::Json;
using namespace std::chrono_literals;

TEST(BuiltinAiInProgram, SavedMeetingIsSummarisedWithTheBuiltInModel) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    qv::test::install_tiny_builtin_model(data_home / "com.morvek.quorvantelix-v2", "qwen3.5:2b",
                                         qv::test::summary_saying_model());
    qv::test::ProgramOptions options;
    options.env = {{"XDG_DATA_HOME", data_home.string()}};
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database"), "200 null");
    ASSERT_EQ(app.result("builtin_ai_is_model_ready", {{"modelName", "qwen3.5:2b"}, {"refresh", true}}), true);
    std::string id;
    const Json answer = qv::test::run_builtin_summary(app, "qwen3.5:2b", &id);
    ASSERT_EQ(answer["status"], "completed") << "awaited the run's end for 240 s: " << answer.dump() << "\n"
                                             << app.log();
    const std::string markdown = answer["data"].value("markdown", "");
    EXPECT_NE(markdown.find(qv::test::SUMMARY_MODEL_SAYS), std::string::npos) << answer.dump();
    EXPECT_TRUE(app.program().wait_log("Summary saved successfully for meeting_id: " + id)) << app.log();
    EXPECT_TRUE(app.program().wait_log("Generation completed:")) << app.log();
}

class BuiltinTranslationInProgram : public qv::test::BuiltinTranslationFixture {};

TEST_F(BuiltinTranslationInProgram, SpokenSentenceIsTranslatedByTheBuiltInModel) {
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Translated"}},
                             300),
              "200 null")
        << program_->log();
    ASSERT_TRUE(events_->wait_for_event("recording-started", 60s)) << program_->log();
    auto result = play_until_translated();
    ASSERT_TRUE(result) << program_->log();
    EXPECT_EQ((*result)["target_lang"], "fr");
    EXPECT_EQ((*result)["translated"], qv::test::TRANSLATION_MODEL_SAYS) << result->dump();
    EXPECT_TRUE(program_->program().wait_log("Generation completed:")) << program_->log();
    auto stopped = stop_and_wait(60s);
    ASSERT_TRUE(stopped) << program_->log();
}

}  // namespace
