// The system-audio detector over the scripted output activity and a hand-driven clock, the
// monitoring commands through the dispatcher, and the standalone capture over a scripted tap.
#include "audio/system_detector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "audio/capture/system.hpp"
#include "audio/system_audio_commands.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/scripted_output_activity.hpp"

using namespace qv::audio;
using qv::platform::PlayingStream;
using qv::test::ScriptedOutputActivity;
using Kind = SystemAudioEvent::Kind;

namespace {

class Recorder {
public:
    SystemAudioCallback callback() {
        return [this](const SystemAudioEvent& e) {
            std::lock_guard g(mu_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    // The events once there are at least `n` (fewer when they do not come in time).
    std::vector<SystemAudioEvent> wait(std::size_t n) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        return events_;
    }
    std::size_t size() {
        std::lock_guard g(mu_);
        return events_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SystemAudioEvent> events_;
};

class DetectorTest : public testing::Test {
protected:
    void SetUp() override {
        activity->set_default(1);
        activity->set_running(1, false);
        activity->set_running(2, false);
        activity->set_streams({PlayingStream{100, "zoom"}});
    }

    DetectorOptions options() {
        DetectorOptions o;
        o.open_activity =
            [this]() -> qv::expected<std::shared_ptr<qv::platform::OutputActivity>, std::string> {
            ++opened;
            return std::shared_ptr<qv::platform::OutputActivity>(activity);
        };
        o.now = [c = clock_ms] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(c->load()));
        };
        return o;
    }
    void advance(int ms) { *clock_ms += ms; }
    // Sets device 1's running state and sends its notice.
    void flip(bool running) {
        activity->set_running(1, running);
        activity->notify_running(1);
    }

    std::shared_ptr<ScriptedOutputActivity> activity = std::make_shared<ScriptedOutputActivity>();
    std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::atomic<int> opened{0};
    Recorder rec;
};

}  // namespace

TEST_F(DetectorTest, AcceptsOnlyChangesOfStateAtLeastHalfASecondApart) {
    MacOSSystemAudioDetector d(options());
    d.start(rec.callback());
    ASSERT_TRUE(activity->wait_listeners(2));  // the default output and its running state

    advance(300);
    flip(true);  // too soon after the listeners were installed: ignored
    advance(600);
    flip(false);  // had the start been taken, this would be a stop
    EXPECT_EQ(rec.size(), 0u);

    flip(true);
    auto events = rec.wait(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Started);
    EXPECT_EQ(events[0].apps, std::vector<std::string>{"zoom"});

    advance(200);
    flip(false);  // 200 ms after the start: ignored, the stored state stays "running"
    EXPECT_EQ(rec.size(), 1u);

    advance(600);
    activity->notify_running(1);  // the next notice finds the device still stopped
    events = rec.wait(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::Stopped);

    advance(600);
    activity->notify_running(1);  // repeats the state: nothing
    advance(600);
    activity->notify_default();  // the default did not change its state either
    EXPECT_EQ(rec.size(), 2u);
}

TEST_F(DetectorTest, ProgramsWithoutAProcessIdAreLeftOut) {
    activity->set_streams({PlayingStream{std::nullopt, "pulseaudio"}});
    MacOSSystemAudioDetector d(options());
    d.start(rec.callback());
    ASSERT_TRUE(activity->wait_listeners(2));
    advance(600);
    flip(true);
    auto events = rec.wait(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Started);
    EXPECT_TRUE(events[0].apps.empty());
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
    EXPECT_EQ(list_system_audio_using_apps(*activity),
              (std::vector<std::string>{"Firefox", "teams", "Process 12", "Firefox"}));
}

TEST_F(DetectorTest, WithoutADefaultOutputItStartsAndFollowsTheDefaultOutputWhenOneComes) {
    activity->set_default(std::nullopt);
    MacOSSystemAudioDetector d(options());
    d.start(rec.callback());
    ASSERT_TRUE(activity->wait_listeners(1));  // only the default-output listener
    ASSERT_TRUE(activity->wait_default_reads(1));

    advance(600);
    activity->set_running(2, true);
    activity->set_default(2);
    activity->notify_default();
    auto events = rec.wait(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Started);
    EXPECT_EQ(events[0].apps, std::vector<std::string>{"zoom"});
    EXPECT_TRUE(activity->has_running_listener(2));

    advance(600);
    activity->set_running(2, false);
    activity->notify_running(2);
    events = rec.wait(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::Stopped);

    // Moving to a silent default moves the listener and reports nothing.
    advance(600);
    activity->set_default(1);
    activity->notify_default();
    EXPECT_TRUE(activity->has_running_listener(1));
    EXPECT_FALSE(activity->has_running_listener(2));
    EXPECT_EQ(activity->listeners(), 2u);
    EXPECT_EQ(rec.size(), 2u);
}

TEST_F(DetectorTest, StopRemovesTheListenersAndDropsTheCallbackAndAStartBeginsAnew) {
    {
        MacOSSystemAudioDetector never;
        never.stop();  // never started: nothing to do
    }
    MacOSSystemAudioDetector d(options());
    d.stop();
    EXPECT_EQ(opened.load(), 0);

    auto held = std::make_shared<int>(0);
    auto cb = rec.callback();
    d.start([held, cb](const SystemAudioEvent& e) { cb(e); });
    d.start(rec.callback());  // a second start does nothing
    ASSERT_TRUE(activity->wait_listeners(2));
    d.stop();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(activity->listeners(), 0u);
    EXPECT_EQ(held.use_count(), 1) << "the stopped detector still holds its callback";
    advance(600);
    flip(true);
    EXPECT_EQ(rec.size(), 0u);

    activity->set_running(1, false);
    d.start(rec.callback());
    ASSERT_TRUE(activity->wait_listeners(2));
    EXPECT_EQ(opened.load(), 2);
    advance(600);
    flip(true);
    auto events = rec.wait(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Started);
    d.stop();
    EXPECT_EQ(activity->listeners(), 0u);
}

TEST_F(DetectorTest, CommandsAnswerAndTheEventsReachTheShell) {
    auto app = std::move(*qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{}));
    auto state = std::make_shared<DetectorState>(options());
    app->manage(state);
    qv::shell::CommandTable table;
    register_system_audio_commands(table);
    auto call = [&](const std::string& name) { return qv::test::start_call(table, *app, name, {}).get(); };

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, qv::shell::Json>> seen;
    auto record = [&](const std::string& name) {
        return [&, name](const qv::shell::Json& payload) {
            std::lock_guard g(mu);
            seen.emplace_back(name, payload);
            cv.notify_all();
        };
    };
    auto on_start = app->listen("system-audio-started", record("system-audio-started"));
    auto on_stop = app->listen("system-audio-stopped", record("system-audio-stopped"));

    using Answer = qv::test::CallAnswer;
    auto rejected = [](const std::string& text) { return Answer(false, qv::shell::Json(text).dump()); };
    EXPECT_EQ(call("get_system_audio_monitoring_status"), Answer(true, "false"));
    EXPECT_EQ(call("stop_system_audio_monitoring"), rejected("System audio monitoring is not active"));
    EXPECT_EQ(call("start_system_audio_monitoring"), Answer(true, "null"));
    EXPECT_EQ(call("get_system_audio_monitoring_status"), Answer(true, "true"));
    EXPECT_EQ(call("start_system_audio_monitoring"), rejected("System audio monitoring is already active"));

    ASSERT_TRUE(activity->wait_listeners(2));
    advance(600);
    flip(true);
    advance(600);
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() == 1; }));
    }
    flip(false);
    {
        std::lock_guard g(mu);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, "system-audio-started");
        EXPECT_EQ(seen[0].second, qv::shell::Json::array({"zoom"}));
        EXPECT_EQ(seen[1].first, "system-audio-stopped");
        EXPECT_TRUE(seen[1].second.is_null());
    }

    EXPECT_EQ(call("stop_system_audio_monitoring"), Answer(true, "null"));
    EXPECT_EQ(activity->listeners(), 0u);
    EXPECT_EQ(call("get_system_audio_monitoring_status"), Answer(true, "false"));
    EXPECT_EQ(call("stop_system_audio_monitoring"), rejected("System audio monitoring is not active"));
}

namespace {

// A tap the test feeds by hand; it records when it is closed.
struct HandTap : qv::platform::ProcessTap {
    explicit HandTap(std::shared_ptr<std::atomic<bool>> c) : closed(std::move(c)) {}
    ~HandTap() override { *closed = true; }
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t followed_streams() const override { return 0; }
    std::shared_ptr<std::atomic<bool>> closed;
};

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
    for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<float>(i);
    (*tap.feed)(fed.data(), 700);  // blocks do not follow the tap's buffers
    (*tap.feed)(fed.data() + 700, 1800);
    for (float first : {0.0f, 1024.0f}) {
        auto block = (*stream)->next_block(std::chrono::seconds(10));
        ASSERT_TRUE(block);
        ASSERT_EQ(block->size(), 1024u);
        EXPECT_EQ(block->front(), first);
        EXPECT_EQ(block->back(), first + 1023);
    }
    EXPECT_FALSE(tap.closed->load());
    stream->reset();
    EXPECT_TRUE(tap.closed->load());
}

TEST(SystemAudioCaptureTest, TheCommandStartsAndStopsTheCaptureOrSaysWhyNot) {
    HandTapOpener tap;
    auto ok = start_system_audio_capture_command(tap.opener(), 4242);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "System audio capture started successfully");
    EXPECT_TRUE(tap.closed->load()) << "the capture outlived the command";

    auto failing = [](std::uint32_t, pid_t, qv::platform::TapDataCallback)
        -> qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string> {
        return qv::unexpected(std::string("Connection refused"));
    };
    auto failed = start_system_audio_capture_command(failing, 4242);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Failed to start system audio capture: Failed to create process tap: Connection refused");
}
