// The spoken output manager end to end: the fake glimvoran server synthesises, a private PulseAudio
// daemon's "Speakers" sink (float, 48 kHz stereo, the default) plays, and what played is recorded
// from its monitor. Each test has a manager of its own; its threads live until the process ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/audio_chunk.hpp"
#include "audio/transcription/latency.hpp"
#include "fakes/glimvoran.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "shell/event_emitter.hpp"
#include "support/stderr_capture.hpp"
#include "translation/monitor_recording.hpp"
#include "translation/speech.hpp"

using namespace qv::translation;
using qv::Json;
using qv::test::FakeGlimvoran;
using qv::test::PulseDaemon;

namespace {

// The statuses the manager sent, in order.
class StatusLog final : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(mu_);
        if (event == "spoken-translation-status") statuses_.push_back(payload);
        cv_.notify_all();
        return {};
    }
    std::vector<Json> all() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    // Waits until a status after the first `after` has this state; it, or nothing after 60 s.
    std::optional<Json> wait_state(const std::string& state, std::size_t after = 0) const {
        std::unique_lock lock(mu_);
        std::optional<Json> found;
        cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = after; i < statuses_.size(); ++i)
                if (statuses_[i]["state"] == state) {
                    found = statuses_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return statuses_.size();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Json> statuses_;
};

class SpeechManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string reason;
        daemon_ = PulseDaemon::start(
            {PulseDaemon::null_sink("speakers", "Speakers", "", "format=float32le rate=48000 channels=2"),
             "set-default-sink speakers"},
            &reason);
        ASSERT_TRUE(daemon_) << reason;
        daemon_->use_in_this_process();
        host_ = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    }
    static void TearDownTestSuite() {
        host_.reset();
        daemon_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(daemon_);
        fake_.use();
        CATCH_UP_ENABLED = false;
    }
    void TearDown() override {
        if (manager_) manager_->apply_spoken_setting(false);  // kills the server it started
    }

    SpeechManager& manager(SpeechManager::Options options = {}) {
        options.host = host_;
        // An idle null sink may sleep out a 2 s block before a new stream's second callback.
        options.player.callbacks_stall = std::chrono::seconds(10);
        options.wall_ms = [this] {
            const auto t = wall_.load();
            return t != 0 ? t : epoch_ms();
        };
        manager_ = new SpeechManager(std::move(options));  // lives with its threads
        manager_->install_emitter(events_);
        manager_->apply_spoken_setting(true);
        return *manager_;
    }

    bool say(const std::string& text, std::optional<std::string> trace = std::nullopt,
             UtteranceKind kind = UtteranceKind::Outbound) {
        return manager_->enqueue_translated_speech(text, "en", "af_heart", "", kind, manager_->speech_epoch(),
                                                   std::move(trace));
    }

    static inline std::unique_ptr<PulseDaemon> daemon_;
    static inline std::shared_ptr<qv::platform::AudioHost> host_;
    FakeGlimvoran fake_;
    std::shared_ptr<StatusLog> events_ = std::make_shared<StatusLog>();
    std::atomic<std::uint64_t> wall_{0};
    SpeechManager* manager_ = nullptr;
};

}  // namespace

TEST_F(SpeechManagerTest, FirstUtteranceStartsTheServerAndIsHeardOnTheSpeakers) {
    const int port = fake_.use(qv::test::refused_loopback_port());
    qv::test::StderrCapture log;
    qv::test::MonitorRecording speakers(*daemon_, "speakers");
    manager();
    ASSERT_TRUE(say("  Hello.  ", "s1:1"));
    ASSERT_TRUE(events_->wait_state("idle"));
    speakers.catch_up();
    const auto heard = speakers.stop();

    const std::string p = std::to_string(port);
    EXPECT_TRUE(log.in_order({"Spoken translation: spawning TTS sidecar (" +
                                  (fake_.dir() / "venv/bin/python").string() + " server.py --port " + p + ")",
                              "Spoken translation: TTS sidecar healthy on port " + p}));
    ASSERT_EQ(fake_.requests().size(), 1u);
    EXPECT_EQ(fake_.requests()[0]["body"], R"({"lang":"en","text":"Hello.","voice":"af_heart"})");
    const auto statuses = events_->all();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], Json::parse(R"({"state":"speaking","skipped":0})"));
    EXPECT_EQ(statuses.back(), Json::parse(R"({"state":"idle","skipped":0})"));
    for (std::uint16_t c = 0; c < 2; ++c) {
        auto f = qv::test::tone_frequency(qv::test::channel(heard, 2, c), qv::test::MonitorRecording::RATE);
        ASSERT_TRUE(f) << "channel " << c;
        EXPECT_NEAR(*f, 440.0, 440.0 * 0.02) << "channel " << c;
    }
    EXPECT_TRUE(log.wait_for("trace=s1:1 stage=playback_first_nonzero"));

    // A stream of a header and the terminator only fails in playback.
    fake_.control({{"stream_hex", "51565831c05d000000000000"}});  // "QVX1", 24000 Hz, terminator
    const std::size_t before = events_->size();
    ASSERT_TRUE(say("Nothing."));
    auto failed = events_->wait_state("error", before);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["message"], "TTS returned no audio frames");

    // Off kills and reaps the server it started.
    ASSERT_EQ(fake_.starts().size(), 1u);
    const pid_t pid = fake_.starts()[0]["pid"].get<pid_t>();
    manager_->apply_spoken_setting(false);
    EXPECT_EQ(log.count("Spoken translation: killing TTS sidecar (pid " + std::to_string(pid) + ")"), 1u);
    EXPECT_TRUE(qv::test::pid_gone(pid));
    EXPECT_FALSE(say("After off."));
}

TEST_F(SpeechManagerTest, AdmissionLimitsEightQueuedAnd8000Characters) {
    fake_.control({{"hold", true}});
    manager();
    EXPECT_FALSE(say(" \t "));  // blank: not admitted, nothing emitted
    EXPECT_FALSE(manager_->enqueue_translated_speech("Old.", "en", "v", "", UtteranceKind::Outbound,
                                                     manager_->speech_epoch() + 1, std::nullopt));
    EXPECT_EQ(events_->size(), 0u);

    ASSERT_TRUE(say("busy"));
    ASSERT_TRUE(fake_.wait_requests(1));  // the synthesis thread holds it: the queue is empty again
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(say("short " + std::to_string(i))) << i;
    EXPECT_FALSE(say("ninth"));
    auto refused = events_->wait_state("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        refused->dump(),
        R"({"state":"error","skipped":1,"message":"Speech is behind: this new segment remains in the transcript but was not spoken."})");
    // The other direction has a queue of its own.
    EXPECT_TRUE(say("inbound", std::nullopt, UtteranceKind::Inbound));
    ASSERT_TRUE(fake_.wait_requests(2));  // its own synthesis thread asks at once

    manager_->cancel_pending_speech();  // ends both held requests; the threads are free again
    ASSERT_TRUE(say("busy again"));
    ASSERT_TRUE(fake_.wait_requests(3));
    EXPECT_TRUE(say(std::string(4000, 'a')));
    EXPECT_TRUE(say(std::string(3990, 'b') +
                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));  // 8000 characters
    EXPECT_FALSE(say("c"));                                                            // 8001
}

TEST_F(SpeechManagerTest, CatchUpSpeedsUpABacklogOf120Characters) {
    CATCH_UP_ENABLED = true;
    fake_.control({{"hold", true}});
    manager();
    ASSERT_TRUE(say("first"));
    ASSERT_TRUE(fake_.wait_requests(1));
    ASSERT_TRUE(say("second"));
    ASSERT_TRUE(say(std::string(120, 'x')));
    fake_.control({{"stream_status", 500}});  // release, and fail fast: only the requests matter here
    ASSERT_TRUE(fake_.wait_requests(3));
    const auto asked = fake_.requests();
    EXPECT_EQ(asked[1]["body"], R"({"lang":"en","speed":1.1,"text":"second","voice":"af_heart"})");
    EXPECT_EQ(asked[2]["body"],
              R"({"lang":"en","text":")" + std::string(120, 'x') + R"(","voice":"af_heart"})");
    auto failed = events_->wait_state("error");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["message"], "TTS stream returned 500 Internal Server Error");
}

TEST_F(SpeechManagerTest, SpeechThatEndedLongAgoIsSkippedBeforePlayback) {
    // The speech-end limit scaled down (14 s to 4 s) so the latency clock need not run 15 s first; the
    // utterance in time still has 4 s to reach playback on a loaded machine.
    SpeechManager::Options options;
    options.stale_speech_end = std::chrono::milliseconds(4000);
    while (qv::audio::latency_now_us() < 4'400'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qv::test::StderrCapture log;
    manager(options);
    qv::audio::transcription::record_speech_end("s1:7", qv::audio::latency_now_us() - 4'300'000);
    ASSERT_TRUE(say("Too late.", "s1:7"));
    ASSERT_TRUE(log.wait_for("speech_stale direction=Outbound trace=Some(\"s1:7\") skipped_before_playback"));
    EXPECT_TRUE(log.wait_for("trace=s1:7 stage=speech_stale_skipped"));
    qv::audio::transcription::record_speech_end("s1:8", qv::audio::latency_now_us());
    ASSERT_TRUE(say("In time.", "s1:8"));
    auto spoke = events_->wait_state("speaking");
    ASSERT_TRUE(spoke);
    EXPECT_EQ((*spoke)["skipped"], 1);  // the skipped one is counted, and had no status of its own
    EXPECT_EQ(events_->all()[0]["state"], "speaking");
}

TEST_F(SpeechManagerTest, CancellationEndsARequestThatIsNeverAnsweredQuietly) {
    fake_.control({{"hold", true}});
    qv::test::StderrCapture log;
    manager();
    ASSERT_TRUE(say("never answered"));
    ASSERT_TRUE(fake_.wait_requests(1));
    const auto start = std::chrono::steady_clock::now();
    manager_->cancel_pending_speech();
    ASSERT_TRUE(events_->wait_state("idle"));
    // The thread is free again at once: the next utterance reaches the server while the first is
    // still held there.
    ASSERT_TRUE(say("next"));
    ASSERT_TRUE(fake_.wait_requests(2, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    fake_.control(Json::object());
    ASSERT_TRUE(events_->wait_state("speaking"));
    ASSERT_TRUE(events_->wait_state("idle", 2));
    for (const auto& s : events_->all()) EXPECT_NE(s["state"], "error") << s.dump();
    EXPECT_EQ(log.count("synthesis failed"), 0u);
}

TEST_F(SpeechManagerTest, MicrophoneGateAndEchoFilterFollowWhatWasSpoken) {
    const std::uint64_t t = 1'800'000'000'000;
    wall_ = t;
    manager();
    EXPECT_FALSE(manager_->is_outbound_tts_active(std::chrono::milliseconds(150)));  // nothing played yet
    fake_.control({{"tone_seconds", 2.0}});
    ASSERT_TRUE(say("Hello world again, my friend."));
    ASSERT_TRUE(events_->wait_state("speaking"));
    EXPECT_TRUE(manager_->is_outbound_tts_active(std::chrono::milliseconds(150)));  // playing
    ASSERT_TRUE(events_->wait_state("idle"));

    struct Case {
        std::uint64_t at;
        bool active;
    };
    for (const Case c : {Case{t, true}, Case{t + 149, true}, Case{t + 150, false}}) {
        wall_ = c.at;
        EXPECT_EQ(manager_->is_outbound_tts_active(std::chrono::milliseconds(150)), c.active) << c.at - t;
    }
    wall_ = t - 5;  // a clock earlier than the end counts as no time passed
    EXPECT_TRUE(manager_->is_outbound_tts_active(std::chrono::milliseconds(150)));

    struct Echo {
        const char* captured;
        std::uint64_t at;
        bool echo;
    };
    const Echo echoes[] = {
        {"HELLO WORLD AGAIN MY FRIEND!!", t + 8000, true},
        {"hello, world again; my friend", t + 8001, false},
        {"world again my", t + 100, true},  // three words inside the sentence
        {"world again", t + 100, false},    // two words only match a whole text
        {"friend my", t + 100, false},
        {"", t, false},
    };
    for (const auto& e : echoes) {
        wall_ = e.at;
        EXPECT_EQ(manager_->is_echo_of_tts(e.captured), e.echo) << e.captured << " at +" << e.at - t;
    }

    wall_ = t;
    manager_->cancel_pending_speech();
    EXPECT_FALSE(manager_->is_outbound_tts_active(std::chrono::milliseconds(150)));
    EXPECT_FALSE(manager_->is_echo_of_tts("hello world again my friend"));
}
