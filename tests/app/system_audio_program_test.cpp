// The system-audio commands in the real program, headless, over a private PulseAudio daemon: the
// detector slot is registered at start-up, the commands are in the table, and a paplay stream on
// the default output reaches the page as "system-audio-started" and "system-audio-stopped".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"

using qv::test::PulseDaemon;

TEST(SystemAudioProgram, MonitoringCommandsAndTheirEventsReachThePage) {
    std::string reason;
    auto daemon = PulseDaemon::start({PulseDaemon::null_sink("meet_out", "MeetOut"),
                                      PulseDaemon::null_sink("other", "Other"), "set-default-sink meet_out"},
                                     &reason);
    ASSERT_TRUE(daemon) << reason;
    daemon->use_in_this_process();  // the program inherits PULSE_SERVER
    const auto tone = qv::test::make_temp_dir("tone") / "tone.wav";
    ASSERT_TRUE(qv::test::write_tone_wav(tone, 48000, 2.0));

    qv::test::HeadlessProgram program;
    ASSERT_NE(program.port(), 0) << program.log();
    auto events = program.events();

    EXPECT_EQ(program.call("get_system_audio_monitoring_status"), "200 false");
    EXPECT_EQ(program.call("start_system_audio_monitoring"), "200 null");
    EXPECT_EQ(program.call("get_system_audio_monitoring_status"), "200 true");
    EXPECT_EQ(program.call("start_system_audio_monitoring"),
              R"(400 "System audio monitoring is already active")");
    ASSERT_TRUE(program.program().wait_log("adding_device_listener_success")) << program.log();
    // The detector takes no change in its first half second, counted from before the line above; it
    // tells nothing when that time is over, so a fixed wait is the only way. It cannot come too short
    // on a busy machine: the half second began before the line was logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    ASSERT_TRUE(daemon->play("meet_out", tone));
    auto started = events->wait_for_event("system-audio-started");
    ASSERT_TRUE(started) << program.log();
    EXPECT_EQ(started->dump(), R"(["paplay"])");
    auto stopped = events->wait_for_event("system-audio-stopped");
    ASSERT_TRUE(stopped) << program.log();
    EXPECT_TRUE(stopped->is_null());
    // The event can reach the page a moment before its log line is written.
    EXPECT_TRUE(program.program().wait_log("System audio stopped")) << program.log();
    EXPECT_TRUE(qv::test::in_order(program.log(),
                                   {"System audio started by apps: [\"paplay\"]", "System audio stopped"}));

    EXPECT_EQ(program.call("stop_system_audio_monitoring"), "200 null");
    EXPECT_EQ(program.call("get_system_audio_monitoring_status"), "200 false");
    EXPECT_EQ(program.call("stop_system_audio_monitoring"), R"(400 "System audio monitoring is not active")");
    EXPECT_EQ(program.call("list_system_audio_devices_command"), R"(200 ["MeetOut","Other"])");
    EXPECT_EQ(program.call("start_system_audio_capture_command"),
              R"(200 "System audio capture started successfully")");

    // Monitoring that is still on when the program ends does not hold the exit up.
    EXPECT_EQ(program.call("start_system_audio_monitoring"), "200 null");
    EXPECT_EQ(program.terminate(), 0);
}
