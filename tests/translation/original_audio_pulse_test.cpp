// The untranslated-voice route on a private PulseAudio daemon: "BlackHole 2ch" (a null sink with a
// source over its monitor) as the outgoing device, null sinks "Headphones" and "Speakers" to listen
// on, a virtual microphone for the recording; what played is recorded from the monitors. The route's
// owner thread lives for the process, so every test starts by committing an inactive route.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "audio/recording_manager.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "translation/monitor_recording.hpp"
#include "translation/original_audio.hpp"
#include "translation/original_audio_buffers.hpp"

namespace oa = qv::translation::original_audio;
using qv::test::MonitorRecording;
using qv::test::PulseDaemon;

namespace {

// The daemon, the host and the list of handled errors are static because the route under test
// belongs to the whole process. Each test therefore resets the route in SetUp and does not rely on
// a fresh fixture object.
class RouteTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string reason;
        // The sink and the virtual source share the name "BlackHole 2ch", so the pair looks like
        // one device with both directions. Sound played into mic_feed is heard from "Test Mic",
        // which is how a test speaks into the microphone.
        daemon_ = PulseDaemon::start(
            {
                PulseDaemon::null_sink("blackhole", "BlackHole 2ch"),
                PulseDaemon::virtual_source("blackhole_mic", "blackhole", "BlackHole 2ch"),
                PulseDaemon::null_sink("speakers", "Speakers", "", "format=float32le rate=48000 channels=2"),
                PulseDaemon::null_sink("mic_feed", "Mic Feed"),
                PulseDaemon::virtual_source("test_mic", "mic_feed", "Test Mic"),
                "set-default-sink speakers",
            },
            &reason);
        ASSERT_TRUE(daemon_) << reason;
        daemon_->use_in_this_process();
        host_ = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
        oa::use_audio_host(host_);
        // The handler runs outside the test's own flow, so it stores the message under the lock
        // and wakes a test that waits for it.
        oa::set_error_handler([](const std::string& m) {
            std::lock_guard g(handled_lock_);
            handled_.push_back(m);
            handled_cv_.notify_all();
        });
    }
    static void TearDownTestSuite() { daemon_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(daemon_);
        // The headphones are loaded here and not with the daemon, because one test unloads them
        // and clears the index; the next SetUp then brings them back.
        if (!headphones_) {
            headphones_ = daemon_->load_module("module-null-sink",
                                               {"sink_name=headphones", "format=s16le", "rate=44100", "channels=2",
                                                "sink_properties=device.description=Headphones"});
            ASSERT_TRUE(headphones_);
        }
        // No session, listen mode off, no route.
        oa::end_session();
        // Turned off while no session exists, so that a listen mode left on by an earlier test
        // cannot keep the next route silent.
        ASSERT_TRUE(oa::set_listen_mode(false));
        auto none = oa::prepare(false, "", "");
        ASSERT_TRUE(none) << none.error();
        // Committing an inactive route replaces whatever pair the previous test left, including
        // one that has failed.
        ASSERT_TRUE(oa::commit(*none));
        // Cleared last, so a message raised while the old route was taken down is not counted
        // against the test about to run.
        std::lock_guard g(handled_lock_);
        handled_.clear();
    }

    // The route BlackHole 2ch -> Headphones, committed and live for session `session`.
    void go_live(const std::string& session) {
        // The spaces around the outgoing name are deliberate: the name must still match the
        // device.
        auto p = oa::prepare(true, " BlackHole 2ch ", "Headphones");
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(oa::commit(*p));
        // Committing opens the pair, but sound flows only once a session has begun; routing is
        // checked to be on before the caller feeds anything.
        auto begun = oa::begin_session(session);
        ASSERT_TRUE(begun) << begun.error();
        ASSERT_TRUE(oa::shared().routing);
    }

    // Capture blocks at real-time pace, as the capture callbacks hand them over: 10 ms of a 300 Hz
    // tone from the microphone and of a 500 Hz tone from isolated system audio.
    static void feed_tones(double seconds) {
        // Read afresh on each call, since feed() drops blocks of an older generation. Calling this
        // after a route change thus tests the new state and not a stale number.
        const std::uint64_t generation = oa::shared().generation;
        const auto mic = qv::test::tone(300, seconds, 48000);
        const auto sys = qv::test::tone(500, seconds, 48000);
        auto next = std::chrono::steady_clock::now();
        // 480 samples are 10 ms at 48 kHz; a shorter remainder at the end would not be fed.
        for (std::size_t i = 0; i + 480 <= mic.size(); i += 480) {
            oa::feed(generation, false, std::span<const float>(mic.data() + i, 480), 48000, false);
            oa::feed(generation, true, std::span<const float>(sys.data() + i, 480), 48000, true);
            // Sleeping until a running deadline keeps small delays from adding up. The pace
            // matters because the rings hold only 200 ms: blocks pushed faster would displace
            // samples not yet played.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    static std::string sink_inputs() {
        std::string out;
        // The short listing has one line per playing stream, so its newlines count the streams and
        // an empty string means none.
        EXPECT_EQ(daemon_->pactl({"list", "short", "sink-inputs"}, &out), 0);
        return out;
    }

    static inline std::unique_ptr<PulseDaemon> daemon_;
    static inline std::shared_ptr<qv::platform::AudioHost> host_;
    static inline std::optional<std::uint32_t> headphones_;
    // Guards handled_, which the error handler fills while a test may be waiting on it.
    static inline std::mutex handled_lock_;
    static inline std::condition_variable handled_cv_;
    static inline std::vector<std::string> handled_;
};

}  // namespace

TEST_F(RouteTest, VoicesAreHeardOnTheirDevicesUntilListenModeSilencesBoth) {
    go_live("s1");
    // Both recordings start before the first block is fed, so the tones fall inside them;
    // catch_up() comes before stop() so that the end is included.
    MonitorRecording outgoing(*daemon_, "blackhole"), listening(*daemon_, "headphones");
    feed_tones(1.0);
    outgoing.catch_up();
    listening.catch_up();
    auto out = outgoing.stop(), in = listening.stop();
    // The outgoing device is measured on its left channel and the listening one on its right, and
    // each tone must be found on its own device. The tolerances are 2 percent: 6 Hz of 300 and 10
    // Hz of 500.
    auto f_out = qv::test::tone_frequency(qv::test::channel(out, 2, 0), MonitorRecording::RATE);
    auto f_in = qv::test::tone_frequency(qv::test::channel(in, 2, 1), MonitorRecording::RATE);
    ASSERT_TRUE(f_out);
    ASSERT_TRUE(f_in);
    EXPECT_NEAR(*f_out, 300.0, 6.0);
    EXPECT_NEAR(*f_in, 500.0, 10.0);

    ASSERT_TRUE(oa::set_listen_mode(true));
    EXPECT_FALSE(oa::shared().routing);
    MonitorRecording quiet_out(*daemon_, "blackhole"), quiet_in(*daemon_, "headphones");
    // The blocks carry the current generation, so they are not dropped as stale; the silence has
    // to come from listen mode.
    feed_tones(0.5);
    quiet_out.catch_up();
    quiet_in.catch_up();
    EXPECT_LT(qv::test::peak(quiet_out.stop()), 1e-4);
    EXPECT_LT(qv::test::peak(quiet_in.stop()), 1e-4);

    // Listen mode off again: the streams start again for the current session.
    ASSERT_TRUE(oa::set_listen_mode(false));
    // No new begin_session() is needed: the session from go_live() is still the current one.
    EXPECT_TRUE(oa::shared().routing);
}

// The names alone decide these cases. "USB Loopback" does not exist on the daemon, yet it is
// refused as virtual and not as missing, and "blackhole 2ch" counts as the same device despite its
// case.
TEST_F(RouteTest, DeviceNamesAreCheckedBeforeAnythingOpens) {
    const struct {
        const char* outgoing;
        const char* listening;
        const char* error;
    } refused[] = {
        {"BlackHole 2ch", "blackhole 2ch", "Original audio needs different outgoing and listening devices."},
        {"", "Headphones",
         "Select explicit outgoing and listening devices for original audio; system defaults are not used."},
        {"Speakers", "Headphones",
         "Original outgoing audio must use a virtual meeting microphone such as BlackHole 2ch, not local speakers."},
        {"BlackHole 2ch", "USB Loopback",
         "Original incoming audio must use physical headphones or speakers, not a virtual audio device."},
    };
    for (const auto& r : refused) {
        auto p = oa::prepare(true, r.outgoing, r.listening);
        ASSERT_FALSE(p) << r.outgoing << " / " << r.listening;
        EXPECT_EQ(p.error(), r.error);
    }
    // This name passes as a virtual microphone and differs from the other one, so only the device
    // lookup is left to refuse it.
    auto missing = oa::prepare(true, "Virtual Cable", "Headphones");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Output device not found: Virtual Cable");
}

TEST_F(RouteTest, APreparationIsCommittedOnceAndTheCommittedPairIsKeptWhenPreparedAgain) {
    auto p = oa::prepare(true, "BlackHole 2ch", "Headphones");
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(oa::commit(*p));
    auto again = oa::commit(*p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Original audio preparation was already consumed");
    // Moving a consumed preparation does not revive it: the new object is refused just like the
    // old one.
    oa::Prepared moved = std::move(*p);
    auto moved_commit = oa::commit(moved);
    ASSERT_FALSE(moved_commit);
    EXPECT_EQ(moved_commit.error(), "Original audio preparation was already consumed");

    // One stream per device. The listing is kept as text because it includes the stream numbers,
    // so a stream closed and opened again would show up as a difference.
    const std::string streams = sink_inputs();
    EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 2);
    auto same = oa::prepare(true, "BlackHole 2ch", "Headphones");
    ASSERT_TRUE(same) << same.error();
    ASSERT_TRUE(oa::commit(*same));
    EXPECT_EQ(sink_inputs(), streams);  // the same two streams, never reopened

    // A preparation dropped without a commit leaves the committed route alone.
    {
        // Destroyed at the end of the block without a commit; the session that begins afterwards
        // must still find the first pair ready.
        auto dropped = oa::prepare(true, "BlackHole 2ch", "Speakers");
        ASSERT_TRUE(dropped) << dropped.error();
    }
    ASSERT_TRUE(oa::begin_session("s-keep"));
    EXPECT_TRUE(oa::shared().routing);

    // An inactive route with two blank names commits and tears the pair down.
    auto off = oa::prepare(false, "", "");
    ASSERT_TRUE(off) << off.error();
    ASSERT_TRUE(oa::commit(*off));
    EXPECT_FALSE(oa::shared().routing);
    // An empty listing shows that the streams are really closed, not merely silent.
    EXPECT_EQ(sink_inputs(), "");
}

TEST_F(RouteTest, AVanishedListeningDeviceIsReportedOnceAndFailsTheNextActivation) {
    go_live("s1");
    ASSERT_TRUE(daemon_->unload_module(*headphones_));
    // Cleared before any later check can fail, so the next SetUp loads the headphones again in
    // either case.
    headphones_.reset();
    {
        std::unique_lock g(handled_lock_);
        // The predicate covers a report that arrives before the wait begins, when the notification
        // alone would be missed.
        ASSERT_TRUE(handled_cv_.wait_for(g, std::chrono::seconds(20), [] { return !handled_.empty(); }));
    }
    EXPECT_FALSE(oa::shared().routing);
    const std::string failed = "Original audio route failed; reconnect or reselect its devices.";
    // Switching to listen mode succeeds on a failed route because nothing has to play. The failure
    // comes back when the route is needed again, by turning listen mode off or by beginning
    // another session.
    ASSERT_TRUE(oa::set_listen_mode(true));
    auto reactivated = oa::set_listen_mode(false);
    ASSERT_FALSE(reactivated);
    EXPECT_EQ(reactivated.error(), failed);
    auto next_session = oa::begin_session("s2");
    ASSERT_FALSE(next_session);
    EXPECT_EQ(next_session.error(), failed);

    std::lock_guard g(handled_lock_);
    // Counted after the two refused activations, so it also shows that they did not call the
    // handler again.
    ASSERT_EQ(handled_.size(), 1u);
    const std::string& m = handled_[0];
    // The loss can be noticed as a missing device or as a stream error, so either message is
    // accepted.
    EXPECT_TRUE(m == "Original audio output 'Headphones' is unavailable; reconnect it or choose another device." ||
                m.rfind("Original audio output failed: ", 0) == 0)
        << m;
}

TEST_F(RouteTest, ARecordingCarriesTheMicrophoneToTheOutgoingDevice) {
    go_live("s1");
    auto dir = qv::test::make_temp_dir("speech");
    auto wav = PulseDaemon::speech_wav("The budget review moves to Thursday afternoon", dir);
    ASSERT_TRUE(wav);

    qv::audio::RecordingManagerOptions o;
    o.streams.host = host_;
    // This joins the recording to the route: the captured microphone blocks reach the outgoing
    // device through it, with no call to feed() in the test.
    o.streams.route = oa::capture_route();
    o.device_monitor = false;
    qv::audio::RecordingManager m(std::move(o));
    auto speech = m.start_recording(qv::audio::devices::AudioDevice{"Test Mic", qv::audio::devices::DeviceType::Input},
                                    std::nullopt, false);
    ASSERT_TRUE(speech.has_value()) << speech.error().message;
    // The segments are taken on another thread because this loop ends only when recv() has nothing
    // more to give, which is after the recording stops. Waiting for it before the stop would hang
    // the test.
    auto segments = std::async(std::launch::async, [&] {
        while (speech->recv()) {
        }
    });

    MonitorRecording outgoing(*daemon_, "blackhole");
    ASSERT_TRUE(daemon_->play("mic_feed", *wav));
    outgoing.catch_up();
    m.stop_streams_and_force_flush();
    segments.get();
    // Speech has no single frequency to measure, so a clear level on the outgoing device is the
    // evidence.
    EXPECT_GT(qv::test::peak(outgoing.stop()), 0.01);
}
