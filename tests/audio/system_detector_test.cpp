// The system-audio detector over the scripted output activity and a hand-driven clock, the
// monitoring commands through the dispatcher, and the standalone capture over a scripted tap.
#include "audio/system_detector.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "audio/capture/system.hpp"
#include "audio/system_audio_commands.hpp"
#include "audio/transcription/transcription_fakes.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/scripted_output_activity.hpp"

using namespace qv::audio;
using qv::platform::PlayingStream;
using qv::test::EventRecorder;
using qv::test::ScriptedOutputActivity;

constexpr const char* STARTED = "system-audio-started";
constexpr const char* STOPPED = "system-audio-stopped";

namespace {

// The detector sees a scripted backend with device 1 as the silent default and device 2 as the one
// to move to. Time stands still unless a test advances it, so the half-second rule can be checked
// to exact numbers.
class DetectorTest : public testing::Test {
protected:
    void SetUp() override {
        activity->set_default(1);
        activity->set_running(1, false);
        activity->set_running(2, false);
        activity->set_streams({PlayingStream{100, "zoom"}});
    }

    // The options refer to the fixture, so a detector built from them must end before it; the
    // tests keep theirs local to the test body.
    DetectorOptions options() {
        DetectorOptions o;
        o.open_activity =
            [this]() -> qv::expected<std::shared_ptr<qv::platform::OutputActivity>, std::string> {
            // Counts openings, which shows whether a start really did its work. The same activity
            // is returned each time, so its listener count covers all starts together.
            ++opened;
            return std::shared_ptr<qv::platform::OutputActivity>(activity);
        };
        // Shares the clock by pointer, so a later advance() is seen by a detector that is already
        // running.
        o.now = [c = clock_ms] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(c->load()));
        };
        return o;
    }
    // Moves the clock and nothing else: the detector notices the new time when the next notice
    // reaches it.
    void advance(int ms) { *clock_ms += ms; }
    // Sets device 1's running state and sends its notice.
    void flip(bool running) {
        // The state has to be set before the notice, because the detector reads it from the device
        // when the notice arrives.
        activity->set_running(1, running);
        activity->notify_running(1);
    }

    std::shared_ptr<ScriptedOutputActivity> activity = std::make_shared<ScriptedOutputActivity>();
    // Atomic because the detector's thread may read the time while the test changes it.
    std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::atomic<int> opened{0};
    // What the monitoring command's callback would send, in order.
    std::shared_ptr<EventRecorder> rec = std::make_shared<EventRecorder>();
    // The callback the monitoring command itself uses, so the recorder holds event names and
    // payloads as the shell would get them.
    SystemAudioCallback callback() { return system_audio_event_callback(rec); }
    std::vector<std::string> names() { return rec->names(); }
};

}  // namespace

TEST_F(DetectorTest, AcceptsOnlyChangesOfStateAtLeastHalfASecondApart) {
    MacOSSystemAudioDetector d(options());
    d.start(callback());
    // The listeners are installed on the detector's thread, so a notice sent before this wait
    // could find nobody listening.
    ASSERT_TRUE(activity->wait_listeners(2));  // the default output and its running state

    advance(300);
    // The clock stands at 300 ms, and the half second is counted from 0, when the listeners were
    // installed.
    flip(true);  // too soon after the listeners were installed: ignored
    advance(600);
    flip(false);  // had the start been taken, this would be a stop
    EXPECT_TRUE(names().empty());

    // Still at 900 ms, right after a notice that changed nothing. That this one is accepted shows
    // that ignored notices do not restart the half second.
    flip(true);
    // A start is delivered from another thread and must be waited for, unlike a stop, which has
    // been delivered by the time the notice call returns.
    ASSERT_TRUE(rec->wait_for(STARTED, 1));
    EXPECT_EQ(rec->named(STARTED)[0].payload, qv::Json::array({"zoom"}));

    advance(200);
    flip(false);  // 200 ms after the start: ignored, the stored state stays "running"
    EXPECT_EQ(names().size(), 1u);

    advance(600);
    // The clock is at 900 + 200 + 600 = 1700 ms, 800 ms after the accepted start. The flip ignored
    // at 1100 ms is made good here, since the detector compares the device's present state with
    // its stored one.
    activity->notify_running(1);  // the next notice finds the device still stopped
    EXPECT_EQ(names(),
              (std::vector<std::string>{STARTED, STOPPED}));  // a stop comes on the listener's thread
    EXPECT_TRUE(rec->named(STOPPED)[0].payload.is_null());

    advance(600);
    activity->notify_running(1);  // repeats the state: nothing
    advance(600);
    activity->notify_default();  // the default did not change its state either
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(DetectorTest, ProgramsWithoutAProcessIdAreLeftOut) {
    activity->set_streams({PlayingStream{std::nullopt, "pulseaudio"}});
    MacOSSystemAudioDetector d(options());
    d.start(callback());
    ASSERT_TRUE(activity->wait_listeners(2));
    advance(600);
    flip(true);
    ASSERT_TRUE(rec->wait_for(STARTED, 1));
    // The start is still announced, with an empty list, when no playing program can be named.
    EXPECT_EQ(rec->named(STARTED)[0].payload, qv::Json::array());
}

TEST(SystemAudioApps, NamedByTheirOwnNameElseTheProcessNameElseTheirId) {
    auto activity = std::make_shared<ScriptedOutputActivity>();
    activity->set_process_name(11, "teams");
    activity->set_streams({
        {10, "Firefox"},
        {std::nullopt, "daemon"},  // no process: not named
        {11, ""},                  // the process's own name
        {12, ""},                  // nothing known
        {10, "Firefox"},           // a second stream of the same program
    });
    // Five streams give four names: the one without a process is skipped, the others keep the
    // order of the streams, and the repeated program is not merged.
    EXPECT_EQ(list_system_audio_using_apps(*activity),
              (std::vector<std::string>{"Firefox", "teams", "Process 12", "Firefox"}));
}

TEST_F(DetectorTest, WithoutADefaultOutputItStartsAndFollowsTheDefaultOutputWhenOneComes) {
    // Replaces the default from SetUp, and has to do so before the detector starts and reads it.
    activity->set_default(std::nullopt);
    MacOSSystemAudioDetector d(options());
    d.start(callback());
    ASSERT_TRUE(activity->wait_listeners(1));  // only the default-output listener
    // Without this wait the detector's first read could already find device 2, and the default
    // arriving later would go untested.
    ASSERT_TRUE(activity->wait_default_reads(1));

    advance(600);
    // Already running when it becomes the default, so the start must come from the move itself; no
    // running notice is sent for it.
    activity->set_running(2, true);
    activity->set_default(2);
    activity->notify_default();
    ASSERT_TRUE(rec->wait_for(STARTED, 1));
    EXPECT_EQ(rec->named(STARTED)[0].payload, qv::Json::array({"zoom"}));
    EXPECT_TRUE(activity->has_running_listener(2));

    advance(600);
    activity->set_running(2, false);
    activity->notify_running(2);
    EXPECT_EQ(names(), (std::vector<std::string>{STARTED, STOPPED}));

    // Moving to a silent default moves the listener and reports nothing.
    advance(600);
    activity->set_default(1);
    activity->notify_default();
    EXPECT_TRUE(activity->has_running_listener(1));
    EXPECT_FALSE(activity->has_running_listener(2));
    // One listener on the default output and one on device 1. A third would mean that the listener
    // of device 2 was kept.
    EXPECT_EQ(activity->listeners(), 2u);
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(DetectorTest, StopRemovesTheListenersAndDropsTheCallbackAndAStartBeginsAnew) {
    {
        MacOSSystemAudioDetector never;
        never.stop();  // never started: nothing to do
    }
    MacOSSystemAudioDetector d(options());
    d.stop();
    // Stopping before any start must not open the backend.
    EXPECT_EQ(opened.load(), 0);

    // Serves as a probe: each living copy of the callback below holds one more reference to it, so
    // a count of 1 after the stop proves that the detector kept none.
    auto held = std::make_shared<int>(0);
    auto cb = callback();
    d.start([held, cb](const SystemAudioEvent& e) { cb(e); });
    d.start(callback());  // a second start does nothing
    ASSERT_TRUE(activity->wait_listeners(2));
    d.stop();
    EXPECT_EQ(opened.load(), 1);
    // Checked without waiting: stop() must not return before both listeners are gone.
    EXPECT_EQ(activity->listeners(), 0u);
    EXPECT_EQ(held.use_count(), 1) << "the stopped detector still holds its callback";
    advance(600);
    flip(true);
    EXPECT_TRUE(names().empty());

    // Back to silence, so that the flip after the restart is a change of state.
    activity->set_running(1, false);
    d.start(callback());
    ASSERT_TRUE(activity->wait_listeners(2));
    EXPECT_EQ(opened.load(), 2);
    // The half second counts anew from the second start, which took place at 600 ms on this clock;
    // the flip comes at 1200 ms.
    advance(600);
    flip(true);
    ASSERT_TRUE(rec->wait_for(STARTED, 1));
    d.stop();
    EXPECT_EQ(activity->listeners(), 0u);
}

TEST_F(DetectorTest, CommandsAnswerAndTheEventsReachTheShell) {
    auto app = std::move(*qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{}));
    // Managed by the app, where the registered commands find it; this is how the scripted activity
    // and clock get behind the real commands.
    auto state = std::make_shared<DetectorState>(options());
    app->manage(state);
    qv::shell::CommandTable table;
    register_system_audio_commands(table);
    auto call = [&](const std::string& name) { return qv::test::start_call(table, *app, name, {}).get(); };

    // The shell's internal listeners see what the pages see.
    auto on_start = app->listen(STARTED, [this](const qv::shell::Json& p) { (void)rec->emit(STARTED, p); });
    auto on_stop = app->listen(STOPPED, [this](const qv::shell::Json& p) { (void)rec->emit(STOPPED, p); });

    using Answer = qv::test::CallAnswer;
    // A rejection carries its message as JSON text, so dump() puts the quotes around it that the
    // answer has.
    auto rejected = [](const std::string& text) { return Answer(false, qv::shell::Json(text).dump()); };
    EXPECT_EQ(call("get_system_audio_monitoring_status"), Answer(true, "false"));
    EXPECT_EQ(call("stop_system_audio_monitoring"), rejected("System audio monitoring is not active"));
    EXPECT_EQ(call("start_system_audio_monitoring"), Answer(true, "null"));
    EXPECT_EQ(call("get_system_audio_monitoring_status"), Answer(true, "true"));
    // The command rejects a second start, while the detector's own start() passes over it in
    // silence.
    EXPECT_EQ(call("start_system_audio_monitoring"), rejected("System audio monitoring is already active"));

    ASSERT_TRUE(activity->wait_listeners(2));
    advance(600);
    flip(true);
    ASSERT_TRUE(rec->wait_for(STARTED, 1));
    advance(600);
    flip(false);
    EXPECT_EQ(names(), (std::vector<std::string>{STARTED, STOPPED}));
    EXPECT_EQ(rec->named(STARTED)[0].payload, qv::Json::array({"zoom"}));
    EXPECT_TRUE(rec->named(STOPPED)[0].payload.is_null());

    EXPECT_EQ(call("stop_system_audio_monitoring"), Answer(true, "null"));
    EXPECT_EQ(activity->listeners(), 0u);
    EXPECT_EQ(call("get_system_audio_monitoring_status"), Answer(true, "false"));
    EXPECT_EQ(call("stop_system_audio_monitoring"), rejected("System audio monitoring is not active"));
}

namespace {

// A tap the test feeds by hand; it records when it is closed.
struct HandTap : qv::platform::ProcessTap {
    explicit HandTap(std::shared_ptr<std::atomic<bool>> c) : closed(std::move(c)) {}
    // The flag is shared with the test, so it can still be read once the tap is gone.
    ~HandTap() override { *closed = true; }
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t followed_streams() const override { return 0; }
    std::shared_ptr<std::atomic<bool>> closed;
};

// Hands out taps and keeps the callback the capture registers, so the test can deliver samples as
// the audio system would. The opener writes through `this`, so the object must outlive each use of
// it.
struct HandTapOpener {
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<qv::platform::TapDataCallback> feed = std::make_shared<qv::platform::TapDataCallback>();
    pid_t excluded = 0;
    capture::TapOpener opener() {
        return [this](std::uint32_t, pid_t pid, qv::platform::TapDataCallback cb)
                   -> qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string> {
            excluded = pid;
            *feed = std::move(cb);
            return std::unique_ptr<qv::platform::ProcessTap>(new HandTap(closed));
        };
    }
};

}  // namespace

TEST(SystemAudioCaptureTest, ForwardsBlocksOf1024AndDroppingTheStreamClosesTheTap) {
    HandTapOpener tap;
    auto stream = capture::SystemAudioCapture::start_system_audio_capture(tap.opener(), 4242);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(tap.excluded, 4242);
    EXPECT_EQ((*stream)->sample_rate(), 48000u);
    std::vector<float> fed(2500);
    // Each sample is its own index, so the first and last value of a block show exactly which part
    // of the input it holds. Floats represent these small integers exactly.
    for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<float>(i);
    (*tap.feed)(fed.data(), 700);  // blocks do not follow the tap's buffers
    (*tap.feed)(fed.data() + 700, 1800);
    // 2500 samples make two whole blocks, 0 to 1023 and 1024 to 2047, and leave 452 over. The
    // first buffer of 700 fills no block; 324 samples of the second complete it.
    for (float first : {0.0f, 1024.0f}) {
        auto block = (*stream)->next_block(std::chrono::seconds(10));
        ASSERT_TRUE(block);
        ASSERT_EQ(block->size(), 1024u);
        EXPECT_EQ(block->front(), first);
        EXPECT_EQ(block->back(), first + 1023);
    }
    EXPECT_FALSE(tap.closed->load());
    // Destroying the stream must close the tap before reset() returns, as the flag is read
    // straight afterwards.
    stream->reset();
    EXPECT_TRUE(tap.closed->load());
}

TEST(SystemAudioCaptureTest, TheCommandStartsAndStopsTheCaptureOrSaysWhyNot) {
    HandTapOpener tap;
    auto ok = start_system_audio_capture_command(tap.opener(), 4242);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "System audio capture started successfully");
    // The command keeps no stream: it reports success and has closed the tap by the time it
    // returns.
    EXPECT_TRUE(tap.closed->load()) << "the capture outlived the command";

    auto failing = [](std::uint32_t, pid_t, qv::platform::TapDataCallback)
        -> qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string> {
        return qv::unexpected(std::string("Connection refused"));
    };
    auto failed = start_system_audio_capture_command(failing, 4242);
    ASSERT_FALSE(failed);
    // Two layers add their text: the capture says that the tap could not be created, the command
    // puts its own prefix before that, and the opener's reason stays at the end.
    EXPECT_EQ(failed.error(),
              "Failed to start system audio capture: Failed to create process tap: Connection refused");
}
