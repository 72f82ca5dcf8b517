// The stop of the real program, headless: the command's answers and the recording it saves.
#include <gtest/gtest.h>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

using qv::test::HeadlessProgram;

TEST(StopProgram, NothingRecordingAnswersNullAndTouchesNoFolder) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    auto events = app.events();
    const fs::path path = qv::test::make_temp_dir("ui") / "missing" / "rec.wav";
    EXPECT_EQ(app.call("stop_recording", qv::test::Json{{"args", {{"save_path", path.string()}}}}),
              "200 null");
    EXPECT_EQ(app.call("stop_recording", qv::test::Json{{"args", qv::test::Json::array({path.string()})}}),
              "200 null");
    EXPECT_TRUE(app.program().wait_log("Recording is already stopped")) << app.log();
    EXPECT_FALSE(fs::exists(path.parent_path()));
    const std::string empty = app.call("stop_recording", qv::test::Json{{"args", qv::test::Json::array()}});
    EXPECT_EQ(empty.rfind("400 ", 0), 0u) << empty;
    EXPECT_NE(empty.find("missing field `save_path`"), std::string::npos) << empty;
    EXPECT_EQ(events->count("recording-stopped"), 0u);
}

}  // namespace
