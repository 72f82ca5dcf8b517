// The system-audio commands against a private PulseAudio daemon: the detector over the libpulse
// backend reports paplay streams on the default output (and only there, and only while on), follows
// the default output, the device list, and the one-shot capture start.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/system_audio_commands.hpp"
#include "audio/transcription/transcription_fakes.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/output_activity.hpp"
#include "platform/process_tap.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"

using namespace qv::audio;
using qv::platform::OutputActivity;
using qv::test::PulseDaemon;

namespace {

// The fixture listens under these names and records each event under the same name, so the
// recorder's list can be compared with them directly.
constexpr const char* STARTED = "system-audio-started";
constexpr const char* STOPPED = "system-audio-stopped";

// Counts the running-state listeners the detector installs on the real backend.
class Watched final : public OutputActivity {
public:
    // Held by shared pointer on both sides, so the test can wait on it while the detector
    // registers listeners on its own thread. The number only grows: dropping a subscription does
    // not lower it, so waits count over all starts of one test.
    struct Count {
        std::mutex mu;
        std::condition_variable cv;
        int registrations = 0;
        // True at once if `n` registrations were already made, since the predicate is checked
        // under the lock before waiting. False after 20 seconds without them.
        bool wait(int n) {
            std::unique_lock l(mu);
            return cv.wait_for(l, std::chrono::seconds(20), [&] { return registrations >= n; });
        }
    };
    Watched(std::shared_ptr<OutputActivity> inner, std::shared_ptr<Count> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}

    qv::expected<std::unique_ptr<qv::platform::Subscription>, std::string> add_default_output_listener(
        std::function<void()> fn) override {
        return inner_->add_default_output_listener(std::move(fn));
    }
    qv::expected<std::unique_ptr<qv::platform::Subscription>, std::string> add_running_listener(
        qv::platform::OutputDeviceId device, std::function<void()> fn) override {
        // Registers with the real backend first and counts only a success. Whoever is woken by the
        // count therefore knows that the backend has already accepted the listener.
        auto r = inner_->add_running_listener(device, std::move(fn));
        if (r) {
            std::lock_guard g(count_->mu);
            ++count_->registrations;
            count_->cv.notify_all();
        }
        return r;
    }
    std::optional<qv::platform::OutputDeviceId> default_output() override { return inner_->default_output(); }
    std::optional<bool> is_running(qv::platform::OutputDeviceId d) override { return inner_->is_running(d); }
    qv::expected<std::vector<qv::platform::PlayingStream>, std::string> playing_streams() override {
        return inner_->playing_streams();
    }
    std::optional<std::string> process_name(pid_t pid) override { return inner_->process_name(pid); }

private:
    std::shared_ptr<OutputActivity> inner_;
    std::shared_ptr<Count> count_;
};

// Polls a condition of the daemon (which sends no notice for it) until it holds.
bool eventually(const std::function<bool()>& condition) {
    // 500 tries with 20 ms between them give about 10 seconds, plus the time the condition itself
    // takes.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The exit status of pactl is dropped; callers judge by whether the listing is empty.
std::string pactl_out(const PulseDaemon& d, const std::vector<std::string>& args) {
    std::string out;
    d.pactl(args, &out);
    return out;
}

// Runs the real commands end to end: a call goes through the command table to the detector, which
// watches the daemon through `Watched`, and its events come back through the app's listeners into
// `rec_`.
class SystemAudioPulseTest : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        // Both sinks come before the command that picks the default, because that command refers
        // to one of them by name.
        daemon_ = PulseDaemon::start({PulseDaemon::null_sink("meet_out", "MeetOut"),
                                      PulseDaemon::null_sink("other", "Other"), "set-default-sink meet_out"},
                                     &reason);
        ASSERT_TRUE(daemon_) << reason;
        daemon_->use_in_this_process();
        tone_ = qv::test::make_temp_dir("tone") / "tone.wav";
        // The tone must last longer than the half second the detector demands between two changes.
        // At 2 s the stop falls well outside that window after the start; a tone under 0.5 s would
        // have its stop ignored.
        ASSERT_TRUE(qv::test::write_tone_wav(tone_, 48000, 2.0));
        short_tone_ = tone_.parent_path() / "short.wav";
        // Still longer than the half-second gate, so a stream that was wrongly reported would show
        // up as events and not be swallowed by the gate.
        ASSERT_TRUE(qv::test::write_tone_wav(short_tone_, 48000, 1.0));

        app_ = std::move(*qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{}));
        DetectorOptions options;
        // Runs for each start that opens the backend, and every opening gets a new `Watched` over
        // the same count. The lambda holds its own shared pointer to the count, so it does not
        // depend on the fixture.
        options.open_activity = [count =
                                     count_]() -> qv::expected<std::shared_ptr<OutputActivity>, std::string> {
            auto a = qv::platform::open_output_activity();
            // A backend that cannot be opened is passed on with its own error and nothing is
            // wrapped.
            if (!a) return a;
            return std::shared_ptr<OutputActivity>(std::make_shared<Watched>(*a, count));
        };
        // The commands registered next are given only the table, so the detector they act on has
        // to be placed in the app.
        app_->manage(std::make_shared<DetectorState>(options));
        register_system_audio_commands(table_);
        handles_.push_back(
            app_->listen(STARTED, [this](const qv::Json& p) { (void)rec_->emit(STARTED, p); }));
        handles_.push_back(
            app_->listen(STOPPED, [this](const qv::Json& p) { (void)rec_->emit(STOPPED, p); }));
    }
    void TearDown() override {
        // The answer is ignored because a test may already have stopped the monitoring, and a
        // second stop is rejected. `app_` is null when SetUp failed before building it.
        if (app_) (void)call("stop_system_audio_monitoring");
    }

    // Blocks until the command has answered, so calls written one after another also run in that
    // order.
    qv::test::CallAnswer call(const std::string& name) {
        return qv::test::start_call(table_, *app_, name, qv::Json::object()).get();
    }
    // Waits until `n` running-state listeners were installed in all, then until the change gate
    // (half a second from the detector thread's start) has surely opened.
    void settle(int n) {
        ASSERT_TRUE(count_->wait(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }

    // Declared first and so destroyed last: the daemon object outlives the app and the detector
    // that talk to it.
    std::unique_ptr<PulseDaemon> daemon_;
    std::filesystem::path tone_;        // 2 s
    std::filesystem::path short_tone_;  // 1 s, where nothing must be reported
    std::unique_ptr<qv::shell::App> app_;
    qv::shell::CommandTable table_;
    std::shared_ptr<Watched::Count> count_ = std::make_shared<Watched::Count>();
    std::shared_ptr<qv::test::EventRecorder> rec_ = std::make_shared<qv::test::EventRecorder>();
    std::vector<qv::shell::ListenHandle> handles_;
};

// A command without a result resolves with the JSON text "null"; the flag tells a resolved call
// from a rejected one.
const qv::test::CallAnswer RESOLVED_NULL{true, "null"};

}  // namespace

TEST_F(SystemAudioPulseTest, PlaybackOnTheDefaultOutputIsReportedOnceAndOnlyWhileMonitoringIsOn) {
    // Quick start and stop pairs come first, so a listener left over from one of them would show
    // up below as doubled events.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(call("start_system_audio_monitoring"), RESOLVED_NULL);
        ASSERT_EQ(call("stop_system_audio_monitoring"), RESOLVED_NULL);
    }
    ASSERT_EQ(call("start_system_audio_monitoring"), RESOLVED_NULL);
    // Three stopped starts and the current one each install a running-state listener: 3 + 1 = 4.
    // Waiting for fewer could return before the listener of the current start is there.
    settle(4);

    ASSERT_TRUE(daemon_->play("meet_out", tone_));
    // The stop is the last event expected, so once it is there the whole list can be compared,
    // which also proves that neither event came twice.
    ASSERT_TRUE(rec_->wait_for(STOPPED, 1));
    EXPECT_EQ(rec_->names(), (std::vector<std::string>{STARTED, STOPPED}));
    EXPECT_EQ(rec_->named(STARTED)[0].payload, qv::Json::array({"paplay"}));
    EXPECT_TRUE(rec_->named(STOPPED)[0].payload.is_null());

    // The size check right after relies on play() not returning before the playback is over.
    ASSERT_TRUE(daemon_->play("other", short_tone_));  // not the default output
    EXPECT_EQ(rec_->names().size(), 2u);

    ASSERT_EQ(call("stop_system_audio_monitoring"), RESOLVED_NULL);
    // The same output that was reported above, so the silence can come only from the monitoring
    // being off.
    ASSERT_TRUE(daemon_->play("meet_out", short_tone_));
    EXPECT_EQ(rec_->names(), (std::vector<std::string>{STARTED, STOPPED}));
}

TEST_F(SystemAudioPulseTest, FollowsTheDefaultOutputWhenItMoves) {
    ASSERT_EQ(call("start_system_audio_monitoring"), RESOLVED_NULL);
    settle(1);
    ASSERT_EQ(daemon_->pactl({"set-default-sink", "other"}), 0);
    // The count is cumulative: one registration from the start and one from the move. Playing
    // before the second one could miss the start on "Other".
    ASSERT_TRUE(count_->wait(2));  // the running-state listener moved to "Other"

    ASSERT_TRUE(daemon_->play("other", tone_));
    ASSERT_TRUE(rec_->wait_for(STOPPED, 1));
    EXPECT_EQ(rec_->names(), (std::vector<std::string>{STARTED, STOPPED}));
    EXPECT_EQ(rec_->named(STARTED)[0].payload, qv::Json::array({"paplay"}));

    // The former default must have lost its listener, or this tone would add events to the two
    // already recorded.
    ASSERT_TRUE(daemon_->play("meet_out", short_tone_));  // no longer the default
    EXPECT_EQ(rec_->names().size(), 2u);
}

TEST_F(SystemAudioPulseTest, ListsThePlaybackOutputsInOrderWithoutCombinedOnes) {
    // The description contains spaces, so it needs two levels of quotes: the double ones hold the
    // module argument together, the single ones the property's value.
    ASSERT_TRUE(daemon_->load_module(
        "module-null-sink",
        {"sink_name=speakers", "sink_properties=\"device.description='MacBook Pro Speakers'\""}));
    ASSERT_TRUE(daemon_->load_module("module-combine-sink", {"sink_name=combined", "slaves=meet_out,other",
                                                             "sink_properties=device.description=Combined"}));
    auto host = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    auto names = list_system_audio_devices_command(*host);
    ASSERT_TRUE(names) << names.error();
    // Names are the sinks' descriptions, in the order the sinks were loaded. Sorted by name,
    // "MacBook Pro Speakers" would come first. "Combined" is left out although the daemon has it
    // as a sink.
    EXPECT_EQ(*names, (std::vector<std::string>{"MeetOut", "Other", "MacBook Pro Speakers"}));
}

TEST_F(SystemAudioPulseTest, TheCaptureStartLeavesNoStreamOfOursBehind) {
    auto long_tone = tone_.parent_path() / "long.wav";
    ASSERT_TRUE(qv::test::write_tone_wav(long_tone, 48000, 3.0));
    // Plays on its own thread because the capture has to start while the tone is still sounding; 3
    // s leave time for the polling below.
    std::thread player([&] { daemon_->play("meet_out", long_tone); });
    ASSERT_TRUE(eventually([&] { return !pactl_out(*daemon_, {"list", "short", "sink-inputs"}).empty(); }));

    // The real tap, held until the daemon shows its stream, so there is one to tear down.
    bool followed = false;
    auto opener = [&](std::uint32_t rate, pid_t pid, qv::platform::TapDataCallback cb) {
        auto tap = qv::platform::open_process_tap(rate, pid, std::move(cb));
        // Only an opened tap is waited for; a failure goes straight back to the command, which
        // turns it into its error text.
        if (tap)
            followed = eventually([&] {
                return !pactl_out(*daemon_, {"list", "short", "source-outputs"}).empty();
            });
        return tap;
    };
    auto answer = start_system_audio_capture_command(opener, 0);
    // Joined before the assertions: one that fails returns from the test, and destroying a thread
    // that is still joinable would end the whole process.
    player.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "System audio capture started successfully");
    EXPECT_TRUE(followed);
    // Looked up once, without polling: the command has to have closed its recording stream by the
    // time it returns.
    EXPECT_EQ(pactl_out(*daemon_, {"list", "short", "source-outputs"}), "");
}

TEST(SystemAudioWithoutServer, CommandsSayWhyAndMonitoringStillStartsAndStops) {
    // A socket path inside a fresh directory where nothing is listening, so each connection
    // attempt fails whether or not the machine runs a PulseAudio server.
    const auto missing = qv::test::make_temp_dir("nopulse") / "native";
    ::setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1);

    auto host = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(2));
    auto names = list_system_audio_devices_command(*host);
    ASSERT_FALSE(names);
    // `rfind(prefix, 0) == 0` means "starts with". The text after the prefix is the backend's own
    // reason and is left open here, but printed on failure.
    EXPECT_EQ(names.error().rfind("Failed to list system audio devices: ", 0), 0u) << names.error();

    auto capture = start_system_audio_capture_command();
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().rfind("Failed to start system audio capture: ", 0), 0u) << capture.error();

    DetectorState state;
    auto emitter = std::make_shared<qv::test::EventRecorder>();
    // The start succeeds without a reachable server, and the status then reports that monitoring
    // was switched on, not that any listener exists.
    ASSERT_TRUE(start_system_audio_monitoring(emitter, state));
    EXPECT_TRUE(get_system_audio_monitoring_status(state));
    ASSERT_TRUE(stop_system_audio_monitoring(state));
    EXPECT_FALSE(get_system_audio_monitoring_status(state));
}
