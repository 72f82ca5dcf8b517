// The output-device commands through the real dispatcher, on a private PulseAudio daemon: the virtual
// device's check and installation with pactl (and without it), and the playback device list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "api/command_call.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/session/services.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/paths.hpp"
#include "translation/lasting_device.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/test_env.hpp"
#include "translation/output_devices.hpp"

using namespace qv::translation;
using qv::test::PulseDaemon;

namespace {

// The daemon is shared by the suite, while the host, the command table and the app are made anew
// for each test. Devices that a test installs stay on the daemon, so a test that adds them must
// also remove them.
class OutputDevicesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string reason;
        // Only ordinary sinks exist at first; the virtual device has to come from the install
        // command itself.
        daemon_ = PulseDaemon::start({PulseDaemon::null_sink("headphones", "Headphones"),
                                      PulseDaemon::null_sink("speakers", "Speakers"), "set-default-sink speakers"},
                                     &reason);
        ASSERT_TRUE(daemon_) << reason;
        daemon_->use_in_this_process();
    }
    static void TearDownTestSuite() { daemon_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(daemon_);
        open_app(host_);
    }

    // A program whose recording services use `host`.
    void open_app(std::shared_ptr<qv::platform::AudioHost> host) {
        // Replaces the table and the app together, so a test can call it again with a scripted
        // host and have later commands use that one instead of the host from SetUp.
        table_ = std::make_unique<qv::shell::CommandTable>();
        register_output_device_commands(*table_);
        app_ = qv::test::headless_app();
        ASSERT_TRUE(app_);
        // The commands find their audio host through these services, which is why they must be
        // registered with the app before the first call.
        auto services = std::make_shared<qv::audio::recording_commands::SessionServices>();
        services->host = std::move(host);
        app_->manage(services);
    }

    qv::test::CommandAnswer call(const std::string& name) {
        return qv::test::call_command(*table_, *app_, name, qv::Json::object());
    }

    // Endpoints named "BlackHole 2ch": (sinks, sources that are not monitors).
    std::pair<int, int> blackhole_endpoints() {
        auto list = host_->devices();
        EXPECT_TRUE(list);
        int sinks = 0, sources = 0;
        for (const auto& d : *list) {
            // Each sink also has a monitor source, which does not count as a microphone. One
            // complete device gives (1, 1), and an install that ran twice would give (2, 2).
            if (d.name != BLACKHOLE_DEVICE) continue;
            if (!d.is_input) ++sinks;
            if (d.is_input && !d.is_monitor) ++sources;
        }
        return {sinks, sources};
    }

    static inline std::unique_ptr<PulseDaemon> daemon_;
    // Built with each fixture object, after SetUpTestSuite has pointed the process at the private
    // daemon.
    std::shared_ptr<qv::platform::AudioHost> host_ =
        qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    std::unique_ptr<qv::shell::CommandTable> table_;
    std::unique_ptr<qv::shell::App> app_;
};

}  // namespace

TEST(InstallerOutputTest, JoinsTrimsAndKeepsTheEndAtACharacterBoundary) {
    EXPECT_EQ(installer_output("  12\n", ""), "12");
    EXPECT_EQ(installer_output("", "  Failure: no such module \n"), "Failure: no such module");
    EXPECT_EQ(installer_output("12", "warning"), "12\nwarning");
    // The text is 5003 bytes and the last 2000 are kept: 1997 letters and END. The end is kept
    // because that is where an installer usually says what went wrong.
    EXPECT_EQ(installer_output(std::string(5000, 'a') + "END", ""), std::string(1997, 'a') + "END");
    // A two-byte character straddling the cut is dropped whole.
    std::string text = "\xc3\xa9" + std::string(1999, 'b');
    // The text is 2001 bytes, so the cut falls between the two bytes of the first character. Its
    // second byte alone would not be valid UTF-8 and is dropped too, which leaves 1999 bytes.
    EXPECT_EQ(installer_output(text, ""), std::string(1999, 'b'));
    // One more byte in front moves the start but not the end, so the cut lands inside the same
    // character.
    EXPECT_EQ(installer_output("x" + text, ""), std::string(1999, 'b'));
}

TEST_F(OutputDevicesTest, WithoutPactlTheInstallAnswersThatTheInstallerIsMissing) {
    // Copied into a string because the pointer from getenv() may no longer be valid once setenv()
    // has changed the variable.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", qv::test::make_temp_dir("empty-path").c_str(), 1);
    auto answer = call("install_blackhole");
    ::setenv("PATH", saved.c_str(), 1);
    // PATH is already restored here, so a failing check cannot leave the following tests without
    // pactl. A missing tool is a normal answer with its own status, not a command error.
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"status":"brew_missing","output":"pactl not found on this system"})");
    EXPECT_EQ(blackhole_endpoints(), std::make_pair(0, 0));
}

// Follows the device through its whole life on one daemon: absent, installed, installed again one
// call at a time and two at once, carried over to a new daemon, and removed. The steps build on
// each other and cannot be reordered.
TEST_F(OutputDevicesTest, InstallingMakesOneDuplexDeviceOnlyOnce) {
    EXPECT_EQ(call("check_blackhole_installed").text, "false");
    auto first = call("install_blackhole");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.json()["status"], "installed") << first.text;
    EXPECT_EQ(call("check_blackhole_installed").text, "true");
    auto listed = call("list_output_devices").json();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "BlackHole 2ch"), listed.end()) << listed.dump();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "Headphones"), listed.end()) << listed.dump();
    EXPECT_TRUE(qv::audio::devices::is_duplex_device(*host_, "BlackHole 2ch"));

    EXPECT_EQ(call("install_blackhole").json()["status"], "installed");
    // Two calls at the same moment could both see no device and both load one; the count below
    // must still be one sink and one source.
    auto a = std::async(std::launch::async, [&] { return call("install_blackhole"); });
    auto b = std::async(std::launch::async, [&] { return call("install_blackhole"); });
    EXPECT_EQ(a.get().json()["status"], "installed");
    EXPECT_EQ(b.get().json()["status"], "installed");
    EXPECT_EQ(blackhole_endpoints(), std::make_pair(1, 1));
    EXPECT_EQ(call("check_blackhole_installed").text, "true");  // still one device: no ambiguity

    // The device lasts: a sound server that starts from the lines the install wrote has it again.
    const std::string config = qv::test::read_file(*qv::platform::user_config_dir() / "pulse" / "default.pa");
    // A user's default.pa is read in place of the system's, so without this line the user's sound
    // server would start without its usual modules.
    EXPECT_NE(config.find(".include /etc/pulse/default.pa\n"), std::string::npos) << "the system's script first";
    std::vector<std::string> loads;
    std::istringstream lines(config);
    // Only the load lines are collected, one for the sink and one for the source. The include is
    // left out, so the second daemon gets the device from these lines and from nothing else.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("load-module ")) loads.push_back(line);
    ASSERT_EQ(loads.size(), 2u) << config;
    std::string reason;
    auto restarted = PulseDaemon::start(loads, &reason);
    ASSERT_TRUE(restarted) << reason;
    // From here the process talks to the second daemon, so a new host is made for the check
    // instead of using host_.
    restarted->use_in_this_process();
    auto fresh = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    EXPECT_TRUE(qv::audio::devices::is_duplex_device(*fresh, "BlackHole 2ch"));
    restarted.reset();
    // Must come before the removal, which has to find the device on the first daemon, where the
    // install loaded it.
    daemon_->use_in_this_process();

    // The uninstall path takes the lines and the running device away.
    ASSERT_TRUE(remove_virtual_device());
    // The install created this file, so nothing of the user's remains in it and the file goes as
    // well.
    EXPECT_FALSE(std::filesystem::exists(*qv::platform::user_config_dir() / "pulse" / "default.pa"));
    EXPECT_EQ(blackhole_endpoints(), std::make_pair(0, 0));
    EXPECT_EQ(call("check_blackhole_installed").text, "false");
}

// The lines are written once, beside what the user has, and taken away leaving only what was theirs.
TEST(LastingDevice, WritesItsLinesOnceAndRemovesOnlyThem) {
    const auto config = qv::test::make_temp_dir("config");
    const auto pa = config / "pulse" / "default.pa";
    // Stands for a file the user already had, with a module of their own that has to survive both
    // the writing and the removal.
    const std::string own = ".include /etc/pulse/default.pa\nload-module module-echo-cancel\n";
    qv::test::write_file(pa, own);
    ASSERT_TRUE(write_lasting_device(SoundServer::PulseAudio, config));
    ASSERT_TRUE(write_lasting_device(SoundServer::PulseAudio, config));
    const std::string written = qv::test::read_file(pa);
    // Finding the old text at position 0 shows that the new lines were added after it and that it
    // was not altered.
    EXPECT_EQ(written.rfind(own, 0), 0u) << written;
    // The first and the last match at the same place rule out a second copy after the repeated
    // call.
    EXPECT_EQ(written.find("module-null-sink"), written.rfind("module-null-sink")) << "written twice";
    ASSERT_TRUE(remove_lasting_device(config));
    EXPECT_EQ(qv::test::read_file(pa), own);

    // PipeWire gets a file of its own, so the user's default.pa is not touched and removal deletes
    // the whole file.
    auto pipewire = write_lasting_device(SoundServer::PipeWire, config);
    ASSERT_TRUE(pipewire) << pipewire.error();
    EXPECT_EQ(pipewire->filename(), "quorvantelix-blackhole-2ch.conf");
    // The quoting is nested: the module arguments are one quoted string, the property inside it
    // has escaped quotes, and the device name has single quotes because it contains a space.
    EXPECT_NE(qv::test::read_file(*pipewire).find(
                  R"({ cmd = "load-module" args = "module-null-sink sink_name=quorvantelix_blackhole_2ch )"
                  R"(sink_properties=\"device.description='BlackHole 2ch'\"" })"),
              std::string::npos)
        << qv::test::read_file(*pipewire);
    // Removal is not told which server the lines were written for, so it has to clear the PipeWire
    // file by itself.
    ASSERT_TRUE(remove_lasting_device(config));
    EXPECT_FALSE(std::filesystem::exists(*pipewire));
    EXPECT_EQ(qv::test::read_file(pa), own);

    // PipeWire's server name also contains "PulseAudio", so looking for that word first would pick
    // the wrong server.
    EXPECT_EQ(sound_server_of("Server String: /run/user/1000/pulse/native\nServer Name: PulseAudio (on PipeWire 0.3.65)\n"),
              SoundServer::PipeWire);
    EXPECT_EQ(sound_server_of("Server Name: pulseaudio\nServer Version: 16.1\n"), SoundServer::PulseAudio);
}

TEST_F(OutputDevicesTest, WhenTheSourceCannotBeLoadedTheSinkIsUnloadedAgain) {
    // A pactl that loads the sink as module 41 and refuses the source, and logs its calls; the
    // scripted host has no virtual device yet.
    open_app(std::make_shared<qv::test::ScriptedAudioHost>());
    const auto dir = qv::test::make_temp_dir("fake-pactl");
    const auto log = dir / "calls.log";
    {
        // The inner block closes the file before it is run; a script still open for writing could
        // be incomplete or refused by the system.
        std::ofstream script(dir / "pactl");
        // The second argument is the module name when loading. For "unload-module 41" it is 41,
        // which matches no case, so the script logs the call and succeeds.
        script << "#!/bin/sh\n"
               << "echo \"$@\" >> '" << log.string() << "'\n"
               << "case \"$2\" in\n"
               << "  module-null-sink) echo 41 ;;\n"
               << "  module-remap-source) echo 'Failure: Module initialization failed' >&2; exit 1 ;;\n"
               << "esac\n";
    }
    // A file made by ofstream has no execute permission, and without it the search through PATH
    // would pass over this script.
    std::filesystem::permissions(dir / "pactl", std::filesystem::perms::owner_all);
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    // The script's directory comes first in PATH, so it is found before a real pactl, while the
    // rest of PATH stays usable.
    auto answer = call("install_blackhole");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(answer.ok) << answer.text;
    // The answer carries the sink's module number from standard output and the error text from
    // standard error, joined by a newline.
    EXPECT_EQ(answer.text, R"({"status":"failed","output":"41\nFailure: Module initialization failed"})");
    const std::string calls = qv::test::read_file(log);
    EXPECT_NE(calls.find("load-module module-remap-source source_name=quorvantelix_blackhole_2ch_mic "
                         "master=quorvantelix_blackhole_2ch.monitor"),
              std::string::npos)
        << calls;
    // The number is the one the script printed for the sink. Without this step a failed install
    // would leave a sink that has no microphone side.
    EXPECT_NE(calls.find("unload-module 41"), std::string::npos) << calls;
}

// A sound server that cannot be reached gives an empty list and "false", both as successful
// answers, so the caller has no error to handle here.
TEST_F(OutputDevicesTest, AListingFailureGivesNoDevicesAndNoVirtualDevice) {
    auto scripted = std::make_shared<qv::test::ScriptedAudioHost>();
    scripted->fail_listing("Connection refused");
    open_app(scripted);
    auto listed = call("list_output_devices");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.text, "[]");
    auto check = call("check_blackhole_installed");
    ASSERT_TRUE(check.ok);
    EXPECT_EQ(check.text, "false");
}
