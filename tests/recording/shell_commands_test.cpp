// The storage commands as the pages call them: through the shell's dispatcher, with the store
// plugin's files under the application data folder.
#include <gtest/gtest.h>

#include <future>

#include "audio/capture/backend_config.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "platform/paths.hpp"
#include "shell/invoke.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using qv::shell::Json;

namespace {

struct Answer {
    bool ok;
    std::string text;
};

// One headless app, built in SetUp, serves all the calls of a test, so what one command stores is
// there for the next call to read.
struct ShellCommands : ::testing::Test {
    void SetUp() override {
        qv::audio::recording::register_commands(table);
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so call never dereferences
        // an empty app.
        ASSERT_TRUE(built);
        app = std::move(*built);
    }
    Answer call(const std::string& name, Json payload) {
        // get() blocks until the reply is in, so the calls of a test run strictly one after
        // another.
        auto [ok, text] = qv::test::start_call(table, *app, name, std::move(payload)).get();
        return {ok, std::move(text)};
    }
    qv::shell::CommandTable table;
    std::unique_ptr<qv::shell::App> app;
};

}  // namespace

TEST_F(ShellCommands, PreferencesRoundTripThroughTheStorePlugin) {
    const fs::path store = *qv::platform::app_data_dir() / "recording_preferences.json";
    Answer fresh = call("get_recording_preferences", Json::object());
    ASSERT_TRUE(fresh.ok) << fresh.text;
    EXPECT_NE(fresh.text.find("\"auto_save\":true"), std::string::npos) << fresh.text;
    // Reading preferences before any were saved answers with defaults and must not create the
    // store file.
    EXPECT_FALSE(fs::exists(store));

    // One absent field refuses the whole payload, and the error names that field.
    Answer bad = call("set_recording_preferences",
                      Json{{"preferences", Json{{"save_folder", "/tmp/x"}, {"file_format", "mp4"}}}});
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.text.find("missing field `auto_save`"), std::string::npos) << bad.text;

    fs::path folder = qv::audio::recording::get_default_recordings_folder();
    // Preferences may also come as an array, read by position: folder, auto_save, file format.
    Answer saved = call("set_recording_preferences",
                        Json{{"preferences", Json::array({folder.string(), false, "mp4"})}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    // The stored file has a space after the colon while the reply is compact, so the two searches
    // differ by that space.
    EXPECT_NE(qv::test::read_file(store).find("\"auto_save\": false"), std::string::npos);
    Answer again = call("get_recording_preferences", Json::object());
    EXPECT_NE(again.text.find("\"auto_save\":false"), std::string::npos) << again.text;
}

TEST_F(ShellCommands, FolderCommandsCheckTheFolder) {
    fs::path meeting = qv::audio::recording::get_default_recordings_folder() / "M_2025-03-07_09-05_id";
    // The folder has to exist inside the recordings folder to pass the check. It is left empty,
    // which is why recovery reports status "none" and not an error.
    fs::create_directories(meeting);
    Answer none = call("recover_audio_from_checkpoints",
                       Json{{"meetingFolder", meeting.string()}, {"sampleRate", 48000}});
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_NE(none.text.find("\"status\":\"none\""), std::string::npos) << none.text;

    // /etc is a real directory, so the refusal comes from where it lies and not from its absence.
    Answer outside = call("has_audio_checkpoints", Json{{"meetingFolder", "/etc"}});
    ASSERT_FALSE(outside.ok);
    EXPECT_NE(outside.text.find("Meeting folder is not inside the recordings folder: /etc"),
              std::string::npos)
        << outside.text;
    // Cleaning a folder that holds no checkpoints still succeeds.
    EXPECT_TRUE(call("cleanup_checkpoints", Json{{"meetingFolder", meeting.string()}}).ok);
}

TEST_F(ShellCommands, SavedBackendBecomesTheLiveCaptureSetting) {
    fs::path folder = qv::audio::recording::get_default_recordings_folder();
    // In the six-element form the fourth and fifth values may be null and the last is the backend
    // id. It is accepted in mixed case and read back below in lower case.
    Answer saved =
        call("set_recording_preferences",
             Json{{"preferences",
                   Json::array({folder.string(), true, "mp4", nullptr, nullptr, "ScreenCaptureKit"})}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(qv::audio::capture::get_current_backend(),
              qv::audio::capture::AudioCaptureBackend::ScreenCaptureKit);
    EXPECT_NE(call("get_recording_preferences", Json::object())
                  .text.find("\"system_audio_backend\":\"screencapturekit\""),
              std::string::npos);
    // This changes only the live setting and saves nothing. The next read still answers
    // "coreaudio", so the reported backend follows the live value over the saved one. It also puts
    // the process-wide setting back for later tests.
    qv::audio::capture::set_current_backend(qv::audio::capture::AudioCaptureBackend::CoreAudio);
    EXPECT_NE(
        call("get_recording_preferences", Json::object()).text.find("\"system_audio_backend\":\"coreaudio\""),
        std::string::npos);
}
