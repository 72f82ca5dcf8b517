// The output player on a private PulseAudio daemon with null sinks "Headphones" (16-bit, 44.1 kHz)
// and "Speakers" (float, 48 kHz stereo, the default); what played is recorded from the monitors.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/linux/pulse_audio_host.hpp"
#include "translation/monitor_recording.hpp"
#include "translation/output_player.hpp"

using namespace qv::translation;
using qv::test::MonitorRecording;
using qv::test::PulseDaemon;
using Clock = std::chrono::steady_clock;

namespace {

class PulsePlayerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string reason;
        daemon_ = PulseDaemon::start(
            {
                PulseDaemon::null_sink("headphones", "Headphones", "", "format=s16le rate=44100 channels=2"),
                PulseDaemon::null_sink("speakers", "Speakers", "", "format=float32le rate=48000 channels=2"),
                "set-default-sink speakers",
            },
            &reason);
        ASSERT_TRUE(daemon_) << reason;
        daemon_->use_in_this_process();
        host_ = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    }
    static void TearDownTestSuite() {
        host_.reset();
        daemon_.reset();
    }
    void SetUp() override { ASSERT_TRUE(daemon_); }

    // A finished buffer holding `samples`, fed from a producer thread as a synthesis thread would.
    std::shared_ptr<StreamingAudio> utterance(std::vector<float> samples, std::uint32_t rate = 24000) {
        auto b = StreamingAudio::create(rate, EpochTicket::current(epoch_));
        EXPECT_TRUE(b);
        producers_.push_back(std::async(std::launch::async, [b = *b, s = std::move(samples)] {
            for (std::size_t i = 0; i < s.size(); i += 4096) {
                const std::size_t n = std::min<std::size_t>(4096, s.size() - i);
                if (!b->push(std::span<const float>(s.data() + i, n))) return;
            }
            b->finish();
        }));
        return *b;
    }

    // An idle null sink keeps sleeping for the rest of its 2 s default block when a new stream asks for
    // 20 ms, so a fresh stream's second callback can come that late; hardware sinks have no such
    // pause. The stall limit is raised here so a loaded machine cannot turn that pause into a failure
    // (the limit itself is tested on the scripted host).
    static OutputPlayer::Limits limits() {
        OutputPlayer::Limits l;
        l.callbacks_stall = std::chrono::seconds(10);
        return l;
    }

    static std::optional<std::uint32_t> sink_inputs() {
        std::string out;
        if (daemon_->pactl({"list", "short", "sink-inputs"}, &out) != 0) return std::nullopt;
        return static_cast<std::uint32_t>(std::count(out.begin(), out.end(), '\n'));
    }

    static inline std::unique_ptr<PulseDaemon> daemon_;
    static inline std::shared_ptr<qv::platform::AudioHost> host_;
    std::shared_ptr<EpochTicket::Counter> epoch_ = std::make_shared<EpochTicket::Counter>(0);
    std::vector<std::future<void>> producers_;
};

struct Span {
    Clock::time_point start, end;
};

}  // namespace

TEST_F(PulsePlayerTest, ASecondOf440HzAt24kHzIsHeardInBothSpeakerChannels) {
    MonitorRecording rec(*daemon_, "speakers");
    OutputPlayer player(host_, limits());
    auto stats = player.play("Speakers", utterance(qv::test::tone(440, 1.0, 24000)), nullptr);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->device, "Speakers");
    EXPECT_TRUE(stats->first_nonsilent_at);
    EXPECT_GE(stats->frames_played, 47900u);  // 1 s at the device's 48 kHz
    rec.catch_up();
    auto heard = rec.stop();
    for (std::uint16_t c = 0; c < 2; ++c) {
        auto f = qv::test::tone_frequency(qv::test::channel(heard, 2, c), MonitorRecording::RATE);
        ASSERT_TRUE(f) << "channel " << c;
        EXPECT_NEAR(*f, 440.0, 440.0 * 0.02) << "channel " << c;
    }

    // A second utterance on the same device reuses the stream.
    ASSERT_TRUE(player.play("Speakers", utterance(qv::test::tone(440, 0.1, 24000)), nullptr));
    EXPECT_EQ(player.stream_open_count(), 1u);
}

TEST_F(PulsePlayerTest, QuietAndEmptyUtterancesOnSixteenBitHeadphones) {
    OutputPlayer player(host_, limits());
    auto quiet = player.play("Headphones", utterance(std::vector<float>(2400, 1.0f / 40000.0f)), nullptr);
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_GT(quiet->frames_played, 0u);
    EXPECT_FALSE(quiet->first_nonsilent_at);

    auto empty = player.play("Headphones", utterance({}), nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "TTS returned no audio frames");
}

TEST_F(PulsePlayerTest, ANameOfSpacesPlaysOnTheDefaultSink) {
    OutputPlayer player(host_, limits());
    auto stats = player.play("   ", utterance(qv::test::tone(440, 0.1, 24000)), nullptr);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->device, "Speakers");
}

TEST_F(PulsePlayerTest, PlayersTakeTurnsOnOneSinkAndPlayTogetherOnTwo) {
    auto run_pair = [&](const std::string& first, const std::string& second) {
        OutputPlayer a(host_, limits()), b(host_, limits());
        std::array<Span, 2> spans;
        auto play = [&](OutputPlayer& p, const std::string& device, Span& span) {
            auto r = p.play(device, utterance(qv::test::tone(440, 1.0, 24000)), [&] { span.start = Clock::now(); });
            span.end = Clock::now();
            EXPECT_TRUE(r) << (r ? "" : r.error());
        };
        auto ta = std::async(std::launch::async, [&] { play(a, first, spans[0]); });
        auto tb = std::async(std::launch::async, [&] { play(b, second, spans[1]); });
        ta.get();
        tb.get();
        return spans;
    };
    auto same = run_pair("Speakers", "Speakers");
    EXPECT_TRUE(same[1].start >= same[0].end || same[0].start >= same[1].end) << "overlapped on one sink";

    auto apart = run_pair("Speakers", "Headphones");
    EXPECT_LT(std::max(apart[0].start, apart[1].start), std::min(apart[0].end, apart[1].end))
        << "two sinks played one after the other";
}

TEST_F(PulsePlayerTest, AVanishedSinkFailsThePlaybackWithoutPlayingElsewhere) {
    auto desk = daemon_->load_module(
        "module-null-sink", {"sink_name=desk", "rate=48000", "sink_properties=device.description=Desk"});
    ASSERT_TRUE(desk);
    MonitorRecording elsewhere(*daemon_, "speakers");
    OutputPlayer player(host_, limits());
    auto b = utterance(qv::test::tone(440, 3.0, 24000));
    auto playing = std::async(std::launch::async, [&] { return player.play("Desk", b, nullptr); });
    while (b->progress().frames_played == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(daemon_->unload_module(*desk));
    auto failed = playing.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("output stream failed: ", 0), 0u) << failed.error();
    EXPECT_FALSE(player.has_open_output());
    EXPECT_EQ(sink_inputs(), 0u);  // the stream was not moved to another sink
    elsewhere.catch_up();
    EXPECT_LT(qv::test::peak(elsewhere.stop()), 1e-4);

    auto next = player.play("Speakers", utterance(qv::test::tone(440, 0.1, 24000)), nullptr);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(player.stream_open_count(), 2u);
}
