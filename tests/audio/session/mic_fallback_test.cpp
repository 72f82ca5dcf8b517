// The device-event processor, the microphone fallback and the hot swap over a committed session on a
// scripted audio host: a microphone "FakeMic", a spare "SpareMic" and an output "MeetOut" recorded
// through its monitor, the real pipeline with the energy VAD, and the session registry. Events are
// recorded from the processor's own sink; log lines are read from this process's standard error.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "audio/capture/backend_config.hpp"
#include "audio/session/device_events.hpp"
#include "audio/session/mic_hot_swap.hpp"
#include "audio/session/registry.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/scripted_vad.hpp"
#include "support/stderr_capture.hpp"

namespace qv::audio::recording_commands {
namespace {

using namespace std::chrono_literals;
using devices::DeviceEvent;
using devices::DeviceMonitorType;
using Stream = qv::test::ScriptedAudioHost::Stream;

// Collects emitted events as name and JSON text. The emitting code may run on another thread than
// the test, so each access to the list goes through the mutex.
class RecordingEmitter : public shell::EventEmitter {
public:
    // The payload is turned into text at once, so the tests compare exact JSON strings. It always
    // reports success, so no test here covers a sink that fails.
    qv::expected<void, std::string> emit(const std::string& event, const qv::Json& payload) override {
        std::lock_guard l(mu_);
        list_.emplace_back(event, payload.dump());
        cv_.notify_all();
        return {};
    }
    // The count is cumulative over the emitter's life: a test waiting for a later event passes the
    // running total, not 1. Events that arrived before the call count too, and false means the
    // limit ran out.
    bool wait_count(const std::string& event, std::size_t n, std::chrono::milliseconds limit = 30s) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return count_locked(event) >= n; });
    }
    // Returns a copy, one "name payload" string per event in order of arrival, so the caller can
    // inspect it while more events come in.
    std::vector<std::string> all() {
        std::lock_guard l(mu_);
        std::vector<std::string> out;
        for (auto& [e, p] : list_) out.push_back(e + " " + p);
        return out;
    }

private:
    // The caller must already hold the mutex. Locking here would deadlock, because the wait
    // predicate above runs with it held and std::mutex is not recursive.
    std::size_t count_locked(const std::string& event) const {
        std::size_t n = 0;
        for (auto& [e, p] : list_) n += e == event;
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> list_;
};

// Holds the first wait of a given length until released, e.g. the fallback's 150 ms settle.
class HeldWait {
public:
    explicit HeldWait(std::chrono::milliseconds which) : which_(which) {}
    // The returned function keeps a pointer to this object, so the object must outlive every call
    // made through it.
    WaitFn fn() {
        return [this](std::chrono::milliseconds d) {
            std::unique_lock l(mu_);
            // A wait of another length, or a second one of the same length, is an ordinary sleep.
            // The lock is dropped first so that sleeping does not block wait_entered() or
            // release().
            if (d != which_ || used_) {
                l.unlock();
                std::this_thread::sleep_for(d);
                return;
            }
            // Marked before blocking, so only one caller is ever held. The two flags stay set
            // after the release: wait_entered() keeps returning true, and later waits pass through
            // as sleeps.
            used_ = true;
            entered_ = true;
            cv_.notify_all();
            // The predicate covers a release() that came before this wait: it then returns at once
            // instead of missing the notification.
            cv_.wait(l, [&] { return released_; });
        };
    }
    bool wait_entered() {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 30s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard l(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::chrono::milliseconds which_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool used_ = false, entered_ = false, released_ = false;
};

// Runs each test against process-wide state: the registered manager, the swap flag, the failure
// counter and the capture backend. A test calls begin(), sends device events and then waits on the
// emitter or the log, since handling is asynchronous. TearDown has to leave those globals clean
// for the next test.
class MicFallback : public ::testing::Test {
protected:
    void SetUp() override {
        // The pre-swap wake plays through the real audio server: point it at none.
        ::setenv("PULSE_SERVER", "unix:/nonexistent/quorvantelix-test", 1);
        // The output is recorded through its monitor on the device layer.
        capture::set_current_backend(capture::AudioCaptureBackend::ScreenCaptureKit);
        host->set_devices({qv::test::endpoint("FakeMic", true), qv::test::endpoint("SpareMic", true),
                           qv::test::endpoint("MeetOut", false)});
        // The default input is the spare from the start, so losing FakeMic gives the fallback a
        // different device to move to. Tests change this value to make the fallback fail.
        host->set_default_input("source.SpareMic");
    }
    // Closing the channel is what ends the processor, so it comes first. Some tests have closed it
    // already, so this may be a second close. The expected number of stop lines equals the number
    // of begin() calls, as each one starts a processor.
    void TearDown() override {
        events.close();
        EXPECT_TRUE(
            log.wait_for("[DEVICE_EVENTS] Background event processor stopped (channel closed)", processors));
        // No fallback is left running into the next test.
        EXPECT_TRUE(fallback_done());
        // Null when a test has already stopped its session and reset the pointer, or when begin()
        // never got as far as creating one.
        if (manager) manager->stop_streams_and_force_flush();
        clear_session_slots();
        // The counter outlives the session. A leftover 3 from the exhaustion test would make the
        // next test's first fallback give up without trying.
        MIC_FALLBACK_FAILED_ATTEMPTS.store(0);
        capture::set_current_backend(capture::AudioCaptureBackend::CoreAudio);
    }

    // A committed session on FakeMic and MeetOut, with its processor reading `events`.
    void begin(WaitFn wait = {}) {
        RecordingManagerOptions o;
        o.streams.host = host;
        o.pipeline.vad_source = qv::test::energy_source();
        // Device events come only from the fixture's channel through send(), so each test decides
        // exactly what the processor sees and in which order.
        o.device_monitor = false;
        // This is the manager's own settle time. The fallback's settle goes through the `wait`
        // argument instead, which is what HeldWait hooks into.
        o.settle_wait = 0ms;
        manager = std::make_shared<RecordingManager>(std::move(o));
        auto started =
            manager->start_recording(devices::AudioDevice{"FakeMic", devices::DeviceType::Input},
                                     devices::AudioDevice{"MeetOut", devices::DeviceType::Output}, false);
        // ASSERT macros need a function returning void, and they leave only this helper: the
        // calling test's body carries on after a failure here.
        ASSERT_TRUE(started) << started.error().message;
        speech = *started;
        // Committing puts the manager into RECORDING_MANAGER, where the swap looks for it. Tests
        // simulate a stop by taking it out again.
        ASSERT_TRUE(commit_recording_start(start_epoch_snapshot(), manager, new_session_id(),
                                           {"meeting", "standard", "parakeet", "tiny"}));
        // A fresh channel for each session, because a test that begins more than once has closed
        // the previous one.
        events = devices::AudioDeviceMonitor::EventChannel::unbounded();
        // The processor is tied to this session's state object. The swap compares that state with
        // the registered manager's to notice that the session was replaced.
        spawn_device_event_processor(DeviceEventContext{emitter, host, std::move(wait)}, events,
                                     manager->state());
        ++processors;
    }

    // Only queues the event and returns before it is handled, so a test must wait for a log line
    // or an emitted event before checking results.
    void send(DeviceEvent::Kind kind, const std::string& name,
              DeviceMonitorType type = DeviceMonitorType::Microphone) {
        ASSERT_TRUE(events.send(DeviceEvent{kind, name, type}));
    }
    void disconnect(const std::string& name) { send(DeviceEvent::Kind::DeviceDisconnected, name); }

    // The stream the host opened last on `name` (alive or not).
    Stream* stream_on(const std::string& name, std::size_t* index = nullptr) {
        // Searches from newest to oldest. The decrement sits inside the condition so the unsigned
        // index stops at zero without wrapping: with three streams it visits 2, 1, 0.
        for (std::size_t i = host->streams.size(); i-- > 0;)
            if (host->streams[i]->device.name.starts_with(name)) {
                // The index is handed out because the host keeps the alive flags in a separate
                // list with the same positions as the streams.
                if (index) *index = i;
                return host->streams[i];
            }
        return nullptr;
    }
    // False both for a device that was never opened and for one whose latest stream was closed.
    // Tests that need to tell these apart check stream_on() for null.
    bool alive(const std::string& name) {
        std::size_t i = 0;
        return stream_on(name, &i) && *host->alive_flags[i];
    }
    // Two seconds of tone and one of silence into `s`: one speech segment for its source.
    void speak(Stream* s) {
        // 96000 tone samples and 48000 of silence make 144000, delivered as 300 blocks of 480. The
        // total must stay a multiple of 480, or the last block would read past the end of the
        // vector.
        std::vector<float> audio;
        qv::test::append_tone(audio, 2 * 48000, 48000);
        qv::test::append_silence(audio, 48000);
        for (std::size_t off = 0; off < audio.size(); off += 480)
            s->on_data({platform::SampleFormat::F32, audio.data() + off, 480});
    }
    // An empty result means nothing arrived within 30 seconds, so a comparison with an expected
    // source fails rather than hanging the test.
    std::optional<DeviceType> next_speech_source() {
        auto r = speech.recv_for(30s);
        if (!r) return std::nullopt;
        return r->device_type;
    }
    // After a fallback's event: waits until it has let go of the swap flag, its last step.
    bool fallback_done() {
        // Polls for up to 6000 × 5 ms = 30 seconds. Calling it straight after disconnect() proves
        // nothing, since the flag may still be clear because the fallback has not started.
        for (int i = 0; i < 6000; ++i) {
            if (!MIC_SWAP_IN_PROGRESS.load()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Reads the device recorded in the session state, which is separate from the open streams;
    // tests check both because a swap has to change both.
    std::string mic_name() {
        auto d = manager->state()->get_microphone_device();
        return d ? d->name : "(none)";
    }

    qv::test::StderrCapture log;
    std::shared_ptr<qv::test::ScriptedAudioHost> host = std::make_shared<qv::test::ScriptedAudioHost>();
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::shared_ptr<RecordingManager> manager;
    // A placeholder until begin() replaces it with the channel returned by start_recording, from
    // which the speech segments are read.
    AudioSender speech = AudioSender::unbounded();
    devices::AudioDeviceMonitor::EventChannel events = devices::AudioDeviceMonitor::EventChannel::unbounded();
    std::size_t processors = 0;
};

TEST_F(MicFallback, LostMicrophoneMovesToTheDefaultInputAndStaysThere) {
    begin();
    ASSERT_TRUE(log.wait_for("[DEVICE_EVENTS] Background event processor started"));
    disconnect("FakeMic");

    ASSERT_TRUE(emitter->wait_count("mic-device-switched", 1)) << log.text();
    // The event is emitted before the swap flag is cleared, so seeing the event alone does not
    // mean the fallback has finished.
    ASSERT_TRUE(fallback_done());
    EXPECT_TRUE(log.wait_for("[MIC_FALLBACK] Fallback complete: now recording via 'SpareMic'")) << log.text();
    EXPECT_TRUE(log.in_order(
        {"[DEVICE_EVENTS] Device disconnected: 'FakeMic' (Microphone)",
         "[MIC_FALLBACK] Starting fallback from disconnected device 'FakeMic'",
         "[MIC_FALLBACK] Falling back 'FakeMic' → 'SpareMic'",
         "[MIC_FALLBACK] Pre-swap audio wake", "[HOT_SWAP] Starting mic hot-swap to 'SpareMic'",
         "[HOT_SWAP] Creating new mic stream for 'SpareMic' (lock released)",
         "[HOT_SWAP] Mic hot-swap to 'SpareMic' completed", "[HOT_SWAP] Mic switched to 'SpareMic'"}));
    // Comparing the whole list also proves that no failure event was sent along the way.
    EXPECT_EQ(emitter->all(),
              (std::vector<std::string>{R"(mic-device-switched {"device_name":"SpareMic"})"}));
    EXPECT_EQ(mic_name(), "SpareMic");
    EXPECT_FALSE(alive("FakeMic"));
    ASSERT_TRUE(alive("SpareMic"));
    EXPECT_TRUE(stream_on("SpareMic")->playing);
    EXPECT_TRUE(alive("MeetOut"));  // the system side is not touched

    // The new microphone's audio reaches the transcription as microphone speech.
    speak(stream_on("SpareMic"));
    EXPECT_EQ(next_speech_source(), DeviceType::Microphone);

    // The lost microphone coming back changes nothing.
    const std::size_t opened = host->streams.size();
    send(DeviceEvent::Kind::DeviceReconnected, "FakeMic");
    EXPECT_TRUE(
        log.wait_for("[DEVICE_EVENTS] Device reconnected: 'FakeMic' (Microphone) — staying on current "
                     "mic (fallback is sticky)"));
    EXPECT_EQ(mic_name(), "SpareMic");
    EXPECT_EQ(host->streams.size(), opened);
    EXPECT_EQ(emitter->all().size(), 1u);
    EXPECT_EQ(MIC_FALLBACK_FAILED_ATTEMPTS.load(), 0u);
}

TEST_F(MicFallback, DefaultInputThatCannotServeIsACountedFailure) {
    struct Case {
        std::optional<std::string> default_input;
        std::string error;
        std::string log_line;
    };
    const Case cases[] = {
        // Only monitors (or nothing) left: the device layer names no default input.
        {std::nullopt, "Failed to query default input: No default input device found",
         "[MIC_FALLBACK] Failed to query default input device: No default input device found"},
        // The server still names the lost device after the retry wait.
        {"source.FakeMic", "System default input still reports disconnected device after retry",
         "[MIC_FALLBACK] Default input still 'FakeMic' after retry — aborting fallback"},
    };
    begin();
    // Carries over between the cases because neither the emitter nor the failure counter is reset:
    // 1 after the first, 2 after the second. A third failing case here would reach the limit and
    // add the exhaustion event.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        host->set_default_input(c.default_input);
        // Works for both cases because a failed query leaves FakeMic as the session's microphone,
        // so losing it again starts another fallback.
        disconnect("FakeMic");
        ASSERT_TRUE(emitter->wait_count("mic-swap-failed", ++n)) << log.text();
        ASSERT_TRUE(fallback_done());
        EXPECT_EQ(emitter->all().back(),
                  R"(mic-swap-failed {"device_name":"FakeMic","error":")" + c.error + R"("})");
        EXPECT_TRUE(log.wait_for(c.log_line)) << log.text();
        EXPECT_EQ(MIC_FALLBACK_FAILED_ATTEMPTS.load(), n);
    }
    EXPECT_TRUE(log.wait_for(
        "[MIC_FALLBACK] Default input still reports disconnected device 'FakeMic' — retrying after 300ms"));
    // Nothing was swapped: the old stream is still in place.
    EXPECT_EQ(mic_name(), "FakeMic");
    EXPECT_TRUE(alive("FakeMic"));
}

TEST_F(MicFallback, ThirdCountedFailureExhaustsRecoveryAndASuccessResetsTheCount) {
    begin();
    // Two failures, then a success: the count starts again.
    host->set_default_input(std::nullopt);
    for (std::size_t i = 1; i <= 2; ++i) {
        disconnect("FakeMic");
        ASSERT_TRUE(emitter->wait_count("mic-swap-failed", i));
        ASSERT_TRUE(fallback_done());
    }
    EXPECT_EQ(MIC_FALLBACK_FAILED_ATTEMPTS.load(), 2u);
    host->set_default_input("source.SpareMic");
    disconnect("FakeMic");
    ASSERT_TRUE(emitter->wait_count("mic-device-switched", 1));
    ASSERT_TRUE(fallback_done());
    EXPECT_EQ(MIC_FALLBACK_FAILED_ATTEMPTS.load(), 0u);

    // Three more: the third also announces the end of recovery, once.
    host->set_default_input(std::nullopt);
    // The index follows the emitter's total, which already holds two failures, so it runs from 3
    // to 5 while the reset counter goes from 1 to 3.
    for (std::size_t i = 3; i <= 5; ++i) {
        // The successful fallback moved the session to SpareMic, so that is now the device to
        // lose.
        disconnect("SpareMic");
        ASSERT_TRUE(emitter->wait_count("mic-swap-failed", i));
        ASSERT_TRUE(fallback_done());
    }
    ASSERT_TRUE(emitter->wait_count("mic-recovery-exhausted", 1));
    const auto all = emitter->all();
    // Two failures, one switch, three failures and one exhaustion make seven. Index 5 is therefore
    // the last counted failure and index 6 the terminal event, which must follow it.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(
        all[5],
        R"(mic-swap-failed {"device_name":"SpareMic","error":"Failed to query default input: No default )"
        R"(input device found"})");
    EXPECT_EQ(all[6], R"(mic-recovery-exhausted {"device_name":"SpareMic"})");

    // A fourth only logs that it gives up.
    disconnect("SpareMic");
    EXPECT_TRUE(
        log.wait_for("[MIC_FALLBACK] 3 failed attempts reached — giving up on 'SpareMic' (terminal "
                     "event already announced)"));
    EXPECT_EQ(emitter->all().size(), 7u);
    EXPECT_EQ(MIC_FALLBACK_FAILED_ATTEMPTS.load(), 3u);
}

TEST_F(MicFallback, OpenFailingTwiceLeavesTheSessionWithoutMicrophoneWhileSystemAudioGoesOn) {
    begin();
    // Refuses every open from here on, so both the swap's first attempt and its retry fail.
    // FakeMic's stream was opened earlier, in begin().
    host->set_open_hook(
        []() -> qv::expected<void, std::string> { return qv::unexpected(std::string("busy")); });
    disconnect("FakeMic");
    ASSERT_TRUE(emitter->wait_count("mic-swap-failed", 1)) << log.text();
    ASSERT_TRUE(fallback_done());
    EXPECT_TRUE(log.wait_for("[MIC_FALLBACK] Fallback swap failed: Failed to create mic stream: "))
        << log.text();
    EXPECT_TRUE(
        log.in_order({"[HOT_SWAP] First attempt failed: Failed to create mic stream: ", "— retrying in 500ms",
                      "[HOT_SWAP] Mic swap failed after retry: Failed to create mic stream: "}));
    const auto all = emitter->all();
    ASSERT_EQ(all.size(), 1u);  // the fallback adds no second failure event of its own
    // The event names the device that could not be opened. When the default input query fails, it
    // names the lost device instead.
    EXPECT_TRUE(all[0].starts_with(
        R"(mic-swap-failed {"device_name":"SpareMic","error":"Failed to create mic stream: )"))
        << all[0];
    // Two failed opens within one fallback count as a single failure; the counter tracks
    // fallbacks, not open attempts.
    EXPECT_EQ(MIC_FALLBACK_FAILED_ATTEMPTS.load(), 1u);
    // The old stream is closed before the new one is opened, so a swap that fails at the open
    // leaves no microphone to return to.
    EXPECT_FALSE(manager->stream_manager().has_mic());
    EXPECT_FALSE(alive("FakeMic"));

    // The system audio still reaches the transcription.
    ASSERT_TRUE(alive("MeetOut"));
    speak(stream_on("MeetOut"));
    EXPECT_EQ(next_speech_source(), DeviceType::System);
}

TEST_F(MicFallback, SecondDisconnectDuringAFallbackIsDropped) {
    HeldWait held(FALLBACK_SETTLE_WAIT);
    begin(held.fn());
    disconnect("FakeMic");
    ASSERT_TRUE(held.wait_entered());
    // The flag is taken before the settle wait, so the whole fallback is covered and not just the
    // stream change.
    EXPECT_TRUE(MIC_SWAP_IN_PROGRESS.load());
    disconnect("FakeMic");
    // Must be seen before the release. Otherwise the second event could be read after the first
    // fallback had ended, and would start one of its own. It also shows that the processor keeps
    // reading events while a fallback waits.
    EXPECT_TRUE(log.wait_for("[MIC_FALLBACK] Swap already in progress — skipping fallback for 'FakeMic'"));
    held.release();
    ASSERT_TRUE(emitter->wait_count("mic-device-switched", 1));
    ASSERT_TRUE(log.wait_for("[MIC_FALLBACK] Fallback complete"));
    EXPECT_EQ(emitter->all().size(), 1u);
    EXPECT_EQ(log.count("[MIC_FALLBACK] Starting fallback"), 1u);
}

TEST_F(MicFallback, StopDuringTheSettleEmitsNothingAndTheNextRecordingFallsBack) {
    HeldWait held(FALLBACK_SETTLE_WAIT);
    begin(held.fn());
    disconnect("FakeMic");
    ASSERT_TRUE(held.wait_entered());
    // The stop takes the manager out of the registry first.
    IS_RECORDING_STOPPING.store(true);
    // With the manager gone from the registry, the fallback finds no live session when its wait
    // ends. Taking it before the release makes that outcome certain.
    auto stopped = RECORDING_MANAGER.take();
    held.release();
    EXPECT_TRUE(
        log.wait_for("[MIC_FALLBACK] Session no longer live after wait — aborting fallback for 'FakeMic'"));
    // An aborted fallback must clear the swap flag too, or the next recording's fallback would be
    // skipped as already in progress.
    EXPECT_TRUE(fallback_done());
    EXPECT_TRUE(emitter->all().empty());
    events.close();
    (*stopped)->stop_streams_and_force_flush();
    manager.reset();
    clear_session_slots();

    // The next recording's fallback runs.
    begin();
    disconnect("FakeMic");
    ASSERT_TRUE(emitter->wait_count("mic-device-switched", 1)) << log.text();
    EXPECT_EQ(mic_name(), "SpareMic");
}

TEST_F(MicFallback, EventsThatOnlyLog) {
    begin();
    send(DeviceEvent::Kind::DeviceDisconnected, "MeetOut", DeviceMonitorType::SystemAudio);
    send(DeviceEvent::Kind::DeviceListChanged, "");
    EXPECT_TRUE(log.wait_for("[DEVICE_EVENTS] Device disconnected: 'MeetOut' (SystemAudio)"));
    // While a stop runs, events are dropped with their debug form.
    IS_RECORDING_STOPPING.store(true);
    disconnect("FakeMic");
    // Events are handled in the order sent, so this line also shows that the two earlier events
    // are done with. Only then does the zero count of fallback lines below mean anything.
    EXPECT_TRUE(
        log.wait_for("[DEVICE_EVENTS] Recording stopped — ignoring event: DeviceDisconnected { "
                     "device_name: \"FakeMic\", device_type: Microphone }"));
    IS_RECORDING_STOPPING.store(false);
    EXPECT_EQ(log.count("[MIC_FALLBACK]"), 0u);
    EXPECT_TRUE(emitter->all().empty());
    EXPECT_EQ(mic_name(), "FakeMic");
    EXPECT_TRUE(alive("FakeMic"));
    EXPECT_TRUE(alive("MeetOut"));
}

TEST_F(MicFallback, SwapRetriesOnceAndOnlyWhileTheSessionIsLive) {
    struct Case {
        bool stop_at_first_failure;
        int opens;  // attempts on SpareMic
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {false, 2, {R"(mic-device-switched {"device_name":"SpareMic"})"}},
        {true, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop_at_first_failure ? "stopped" : "retried");
        begin();
        // A separate sink, so the list holds just what the swap task emits and nothing from the
        // processor.
        auto local = std::make_shared<RecordingEmitter>();
        int opens = 0;
        std::optional<std::shared_ptr<RecordingManager>> stopped;
        // The first open fails and later ones succeed. In the stopped case the manager is also
        // taken out during that first open, so the session is already gone when the retry is
        // decided: one attempt and no event, against two attempts and a switch event.
        host->set_open_hook([&]() -> qv::expected<void, std::string> {
            if (++opens > 1) return {};
            if (c.stop_at_first_failure) stopped = RECORDING_MANAGER.take();
            return qv::unexpected(std::string("busy"));
        });
        auto result = perform_mic_hot_swap_task(*local, "SpareMic", manager->state());
        if (c.stop_at_first_failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Failed to create mic stream: busy");
        } else {
            EXPECT_TRUE(result);
        }
        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(local->all(), c.events);
        // The hook refers to locals of this loop pass, so it has to be removed before they go out
        // of scope.
        host->set_open_hook(nullptr);
        events.close();
        manager->stop_streams_and_force_flush();
        manager.reset();
        clear_session_slots();
    }
}

// The swap on its own, for sessions that are no longer the one it was asked for.
TEST_F(MicFallback, SwapForAReplacedSessionStopsNothing) {
    begin();
    // A freshly created state does not belong to the registered manager, so the swap must refuse
    // before touching the old stream or opening a new one. The checks below confirm both.
    EXPECT_EQ(do_mic_swap("SpareMic", RecordingState::create()).error(), SWAP_SESSION_CHANGED_BEFORE);
    EXPECT_TRUE(manager->stream_manager().has_mic());
    EXPECT_TRUE(alive("FakeMic"));
    EXPECT_EQ(stream_on("SpareMic"), nullptr);

    auto taken = RECORDING_MANAGER.take();
    EXPECT_EQ(do_mic_swap("SpareMic", manager->state()).error(), SWAP_NO_MANAGER);
    // Put back so that the next call gets past the missing-manager check and fails on the stopped
    // recording state instead.
    RECORDING_MANAGER.set(*taken);
    manager->state()->stop_recording();
    EXPECT_EQ(do_mic_swap("SpareMic", manager->state()).error(), SWAP_NOT_RECORDING);
    EXPECT_TRUE(alive("FakeMic"));
}

TEST_F(MicFallback, SessionGoneWhileTheNewStreamOpensClosesIt) {
    struct Case {
        bool replaced;  // a new session was registered meanwhile, else none is
        const char* error;
    };
    for (const Case c : {Case{false, SWAP_MANAGER_GONE}, Case{true, SWAP_SESSION_CHANGED_DURING}}) {
        SCOPED_TRACE(c.error);
        begin();
        // Used as a gate rather than a delay: the hook asks for the same 0 ms length, so the first
        // open blocks until release() while any later one passes straight through.
        HeldWait opening(0ms);
        WaitFn hold = opening.fn();
        host->set_open_hook([hold]() -> qv::expected<void, std::string> {
            hold(0ms);
            return {};
        });
        // Runs on its own thread so the test can change the registry while the open is blocked.
        // The take() below can only succeed because the swap does not hold the registry while
        // opening.
        auto swap = std::async(std::launch::async, [&] { return do_mic_swap("SpareMic", manager->state()); });
        ASSERT_TRUE(opening.wait_entered());
        auto stopped = RECORDING_MANAGER.take();
        // The new manager has a state of its own, so the swap finds a session after the open but
        // not the one it started with.
        if (c.replaced) RECORDING_MANAGER.set(std::make_shared<RecordingManager>(RecordingManagerOptions{}));
        opening.release();
        auto result = swap.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // Checked first because alive() is also false for a stream that never existed; together
        // the two lines prove it was opened and then closed.
        ASSERT_NE(stream_on("SpareMic"), nullptr);
        EXPECT_FALSE(alive("SpareMic"));  // opened, then closed at once
        // The old microphone was already removed before the open, so the stopped session ends up
        // with neither the old stream nor the new one.
        EXPECT_FALSE((*stopped)->stream_manager().has_mic());
        // The hook holds a function pointing into `opening`, which is destroyed at the end of this
        // pass.
        host->set_open_hook(nullptr);
        events.close();
        (*stopped)->stop_streams_and_force_flush();
        manager.reset();
        clear_session_slots();
    }
}

}  // namespace
}  // namespace qv::audio::recording_commands
