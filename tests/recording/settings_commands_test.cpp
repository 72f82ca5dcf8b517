// The recordings-folder and capture-backend commands as the settings page calls them: through the
// shell's dispatcher, with the store plugin's files under the application data folder and a stub
// `xdg-open` first on PATH that writes down the arguments it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio/capture/backend_config.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "platform/paths.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::shell::Json;

namespace {

// The stub writes its argument count and then each argument on a line of its own.
fs::path OPENED;

class StubOpener : public ::testing::Environment {
public:
    void SetUp() override {
        if (!qv::test::runs_any_suite({"SettingsCommands"})) return;
        const fs::path bin = qv::test::make_temp_dir("stubbin");
        OPENED = bin / "opened.txt";
        qv::test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" +
                                                   OPENED.string() + ".tmp' && mv '" + OPENED.string() +
                                                   ".tmp' '" + OPENED.string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
};
const auto* const STUB_OPENER = ::testing::AddGlobalTestEnvironment(new StubOpener);

struct SettingsCommands : ::testing::Test {
    void SetUp() override {
        fs::remove(OPENED);
        qv::audio::recording::register_commands(table);
    }
    void TearDown() override {
        qv::audio::capture::set_current_backend(qv::audio::capture::AudioCaptureBackend::CoreAudio);
    }
    // A fresh App each time, so the store plugin reads the file as the test left it.
    std::pair<bool, std::string> call(const std::string& name, Json payload = Json::object()) {
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        EXPECT_TRUE(built);
        return qv::test::start_call(table, **built, name, std::move(payload)).get();
    }
    void store_save_folder(const std::string& folder) {
        Json p = Json::object();
        p["auto_save"] = true;
        p["file_format"] = "mp4";
        p["save_folder"] = folder;
        qv::test::write_file(*qv::platform::app_data_dir() / "recording_preferences.json",
                             Json{{"preferences", p}}.dump(2));
    }
    // The opener's arguments once it has run.
    std::vector<std::string> opened_with() {
        for (int i = 0; i < 6000 && !fs::exists(OPENED); ++i) std::this_thread::sleep_for(5ms);
        std::vector<std::string> lines;
        std::string text = qv::test::read_file(OPENED);
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }
    qv::shell::CommandTable table;
};

TEST_F(SettingsCommands, BackendIsSwitchedByIdInAnyCase) {
    using Answer = std::pair<bool, std::string>;
    const struct {
        const char* backend;
        Answer answer;
        const char* current;  // the live backend afterwards
    } cases[] = {
        {"Core Audio", {false, R"("Invalid backend: Core Audio")"}, "coreaudio"},
        {"", {false, R"("Invalid backend: ")"}, "coreaudio"},
        {"CORE_AUDIO", {true, "null"}, "coreaudio"},
        {"coreaudio", {true, "null"}, "coreaudio"},
        // Linux has no screen-capture framework: the id is known but refused, and nothing changes.
        {"screencapturekit",
         {false,
          R"("Backend not available on Linux: screencapturekit. System audio is captured through PulseAudio )"
          R"((backend \"coreaudio\").")"},
         "coreaudio"},
        {"ScreenCaptureKit",
         {false,
          R"("Backend not available on Linux: ScreenCaptureKit. System audio is captured through PulseAudio )"
          R"((backend \"coreaudio\").")"},
         "coreaudio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        EXPECT_EQ(call("set_audio_backend", Json{{"backend", c.backend}}), c.answer);
        EXPECT_EQ(call("get_current_audio_backend"), (Answer{true, std::string("\"") + c.current + "\""}));
    }
    // The lists name the one capture method of this build, under the stored id, on every call.
    const std::string info =
        R"([{"id":"coreaudio","name":"PulseAudio","description":"PulseAudio monitor streams - records what )"
        R"(other programs play, not this program's own sound"}])";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call("get_audio_backend_info"), (Answer{true, info}));
        EXPECT_EQ(call("get_available_audio_backends"), (Answer{true, R"(["coreaudio"])"}));
    }
    // The choice is not stored with the preferences.
    EXPECT_FALSE(fs::exists(*qv::platform::app_data_dir() / "recording_preferences.json"));
}

TEST_F(SettingsCommands, DefaultFolderIsAnsweredWithoutBeingCreatedAndNoChooserIsOffered) {
    const fs::path folder = qv::audio::recording::get_default_recordings_folder();
    EXPECT_EQ(call("get_default_recordings_folder_path"), std::make_pair(true, Json(folder.string()).dump()));
    EXPECT_EQ(folder.filename(), "quorvantelix-v2-recordings");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(call("select_recording_folder"), std::make_pair(true, std::string("null")));
}

TEST_F(SettingsCommands, OpenCreatesTheFolderAndHandsTheOpenerOneAbsolutePath) {
    const fs::path missing = qv::test::make_temp_dir("saves") / "not yet" / "meetings";
    store_save_folder(missing.string());
    EXPECT_EQ(call("open_recordings_folder"), std::make_pair(true, std::string("null")));
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_EQ(opened_with(), (std::vector<std::string>{"1", missing.string()}));

    // A stored relative folder that reads like an option is no recordings folder: the opener is
    // handed the default one, an absolute path.
    fs::remove(OPENED);
    const fs::path cwd = fs::current_path();
    const fs::path base = fs::canonical(qv::test::make_temp_dir("cwd"));
    fs::current_path(base);
    store_save_folder("--version");
    const auto answer = call("open_recordings_folder");
    fs::current_path(cwd);
    EXPECT_EQ(answer, std::make_pair(true, std::string("null")));
    EXPECT_EQ(opened_with(), (std::vector<std::string>{
                                 "1", qv::audio::recording::get_default_recordings_folder().string()}));
    EXPECT_FALSE(fs::exists(base / "--version"));
}

TEST_F(SettingsCommands, OpenRefusesWhatIsNoFolderWithoutStartingTheOpener) {
    const fs::path file = qv::test::make_temp_dir("saves") / "notes.txt";
    qv::test::write_file(file, "x");
    const std::pair<fs::path, std::string> cases[] = {
        {file, R"("Failed to open folder: Not a directory")"},
        {file / "sub", R"("Failed to create directory: )"},
    };
    for (const auto& [folder, error] : cases) {
        SCOPED_TRACE(folder);
        store_save_folder(folder.string());
        const auto [ok, text] = call("open_recordings_folder");
        EXPECT_FALSE(ok);
        EXPECT_TRUE(text.starts_with(error)) << text;
    }
    EXPECT_FALSE(fs::exists(OPENED));
}

}  // namespace
