// The output player and its buffer against the scripted audio host, whose streams render only when
// the test asks: resampling and conversion, underruns, the producer's back-pressure, cancellation and
// the ways a playback fails.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "support/scripted_audio_host.hpp"
#include "translation/output_player.hpp"

using namespace qv::translation;
using qv::platform::SampleFormat;
using qv::test::ScriptedAudioHost;

namespace {

// The `false` makes the endpoint an output. The host then knows it by the id "sink." plus its
// name, the form that stream() and set_default_output() use. `format_name` matters for a format
// the player does not support, because its error quotes that name.
qv::platform::HostDevice sink(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                              SampleFormat format, std::string format_name = "") {
    return qv::test::endpoint(name, false, "", {rate, channels, format, std::move(format_name)});
}

// A ticket belongs to the counter's value at the moment it is taken, so raising the counter makes
// the tickets handed out earlier stale. The counter is shared so that tickets on other threads see
// the change.
struct Epoch {
    std::shared_ptr<EpochTicket::Counter> counter = std::make_shared<EpochTicket::Counter>(0);
    EpochTicket ticket() const { return EpochTicket::current(counter); }
    void cancel() { counter->fetch_add(1); }
};

// The rate must be one that create() accepts, 8000 to 192000, because the result is dereferenced
// unconditionally. EXPECT_TRUE is used since a fatal ASSERT_ macro cannot return from a function
// that has a value to give.
std::shared_ptr<StreamingAudio> buffer(std::uint32_t rate, const Epoch& epoch) {
    auto b = StreamingAudio::create(rate, epoch.ticket());
    EXPECT_TRUE(b) << b.error();
    return *b;
}

// An output slot with `b` as its current buffer, rendered directly.
struct DirectRender {
    // The slot lives across calls of frames(), so a second call carries on in the buffer where the
    // first one stopped.
    OutputSlot slot;
    explicit DirectRender(std::shared_ptr<StreamingAudio> b) { slot.buffer = std::move(b); }
    template <class T>
    std::vector<T> frames(std::size_t n, std::uint32_t rate, std::uint16_t channels, SampleFormat f) {
        // `n` counts frames while the vector holds interleaved samples: 12 stereo frames need 24
        // values. `T` must be the C++ type that `f` stands for, because the renderer gets just a
        // pointer and a length.
        std::vector<T> out(n * channels);
        render_output(slot, {f, out.data(), out.size()}, rate, channels);
        return out;
    }
};

// play() blocks until its utterance ends, so tests that need audio to flow run it on a second
// thread while the test thread acts as the device through render_until(). Calls made directly on
// the test thread are those that must fail without anything being rendered.
class PlayerTest : public testing::Test {
protected:
    // The devices differ in rate, channel count and format, and the last has a format the player
    // refuses. No default output is set here, which DeviceLookupFailures depends on.
    void SetUp() override {
        host_->set_devices({sink("Speakers", 48000, 2, SampleFormat::F32), sink("Phones", 44100, 1, SampleFormat::I16),
                            sink("Odd", 48000, 2, SampleFormat::U16, "u16le")});
    }
    // The latest stream opened on a device.
    std::shared_ptr<ScriptedAudioHost::Output> stream(const std::string& name) {
        auto list = host_->outputs_on("sink." + name);
        // Null until the player's thread has opened a stream, so callers ask again on each pass.
        return list.empty() ? nullptr : list.back();
    }
    // Renders 10 ms periods on the device's latest stream until `done` is ready.
    template <class R>
    R render_until(const std::string& name, std::future<R>& done, std::size_t frames = 480) {
        // Any future can be driven this way, a producer's as well as a playback's. The default of
        // 480 frames is 10 ms at 48000 Hz; tests on the 44100 Hz device pass 441 for the same
        // period.
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (auto s = stream(name)) s->render<float>(frames);
        }
        // get() leaves the future empty, so a test that plays twice assigns a new one to `done`.
        return done.get();
    }

    std::shared_ptr<ScriptedAudioHost> host_ = std::make_shared<ScriptedAudioHost>();
    Epoch epoch_;
};

}  // namespace

TEST(StreamingAudioTest, RatesOutsideTheTtsRangeAreRefused) {
    Epoch e;
    for (std::uint32_t rate : {7999u, 192001u, 0u}) {
        auto b = StreamingAudio::create(rate, e.ticket());
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), "invalid TTS sample rate " + std::to_string(rate));
    }
    // Both limits are inclusive: 8000 passes where 7999 was refused, and 192000 where 192001 was.
    EXPECT_TRUE(StreamingAudio::create(8000, e.ticket()));
    EXPECT_TRUE(StreamingAudio::create(192000, e.ticket()));
}

TEST(RenderTest, HalfRateStreamAdvancesHalfASamplePerFrameIntoBothChannels) {
    Epoch e;
    auto b = buffer(24000, e);
    const std::vector<float> ramp = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f};
    ASSERT_TRUE(b->push(ramp));
    b->finish();
    DirectRender r(b);
    auto out = r.frames<float>(12, 48000, 2, SampleFormat::F32);
    // The read position moves 24000 / 48000 = 0.5 samples per frame, so odd frames fall halfway
    // between two samples: frame 1 is (0.0 + 0.2) / 2 = 0.1. Frame 9, at position 4.5, has no
    // sample after it and holds the last one, 0.8. Five samples therefore make ten of the twelve
    // frames.
    const std::vector<float> expected = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.8f};
    for (std::size_t f = 0; f < expected.size(); ++f) {
        EXPECT_NEAR(out[2 * f], expected[f], 1e-6) << "frame " << f;
        EXPECT_EQ(out[2 * f], out[2 * f + 1]) << "frame " << f;
    }
    // Drained and finished: the rest stays silent and no underrun is counted.
    EXPECT_EQ(out[20], 0.0f);
    EXPECT_EQ(b->progress().frames_played, 10u);
    EXPECT_EQ(b->progress().underrun_frames, 0u);
}

TEST(RenderTest, SixteenBitDevicesGetTruncatedClampedValues) {
    Epoch e;
    auto b = buffer(48000, e);
    ASSERT_TRUE(b->push(std::vector<float>{0.5f, -0.5f, 1.7f, -3.0f, 1e-5f}));
    b->finish();
    DirectRender r(b);
    auto out = r.frames<std::int16_t>(5, 48000, 1, SampleFormat::I16);
    // Samples are scaled by 32767 and the fraction is dropped towards zero: 0.5 gives 16383.5 and
    // so 16383. Values beyond full scale are clamped, which makes -32767 the lowest result rather
    // than -32768. 1e-5 comes to about 0.33 and ends as 0.
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -16383, 32767, -32767, 0}));
}

TEST(RenderTest, UnderrunsAreCountedWhileTheProducerLagsButNotAfterItFinished) {
    Epoch e;
    auto b = buffer(48000, e);
    DirectRender r(b);
    ASSERT_TRUE(b->push(std::vector<float>(100, 0.25f)));
    // With equal rates one sample makes one frame, so 150 frames ask for 50 more than were pushed.
    r.frames<float>(150, 48000, 1, SampleFormat::F32);
    const auto lagging = b->progress();
    EXPECT_GT(lagging.underrun_frames, 50u);  // the last queued sample waits for a successor
    b->finish();
    r.frames<float>(150, 48000, 1, SampleFormat::F32);
    EXPECT_EQ(b->progress().underrun_frames, lagging.underrun_frames);
    // Finishing releases the sample that was held back, which brings the total to 100. The silence
    // after it is the normal end of the stream and not an underrun.
    EXPECT_EQ(b->progress().frames_played, 100u);
}

TEST_F(PlayerTest, PlaysOnTheNamedDeviceAndReusesItsStream) {
    OutputPlayer player(host_);
    for (int utterance = 0; utterance < 2; ++utterance) {
        auto b = buffer(24000, epoch_);
        // 2400 samples at 24000 Hz are 100 ms, which is 4800 frames on the 48000 Hz device.
        ASSERT_TRUE(b->push(std::vector<float>(2400, 0.5f)));
        b->finish();
        int started = 0;
        auto done = std::async(std::launch::async, [&] { return player.play("Speakers", b, [&] { ++started; }); });
        auto stats = render_until("Speakers", done);
        ASSERT_TRUE(stats) << stats.error();
        EXPECT_EQ(started, 1);
        EXPECT_EQ(stats->device, "Speakers");
        EXPECT_EQ(stats->frames_played, 4800u);
        EXPECT_NEAR(stats->rms, 0.5f, 1e-4);
        EXPECT_TRUE(stats->first_nonsilent_at);
    }
    // Two utterances but one open: the player keeps the stream after a playback that ended
    // normally.
    EXPECT_EQ(player.stream_open_count(), 1u);
    auto s = stream("Speakers");
    EXPECT_EQ(s->config.format, SampleFormat::F32);
    EXPECT_TRUE(s->options.stay_on_device);
}

TEST_F(PlayerTest, QuietAndEmptyBuffers) {
    OutputPlayer player(host_);
    auto quiet = buffer(48000, epoch_);
    // 1/40000 is less than one 16-bit step: 32767 / 40000 is about 0.82 and truncates to 0. The
    // frames count as played, yet no moment of first sound is recorded.
    ASSERT_TRUE(quiet->push(std::vector<float>(960, 1.0f / 40000.0f)));
    quiet->finish();
    auto done = std::async(std::launch::async, [&] { return player.play("Phones", quiet, nullptr); });
    auto stats = render_until("Phones", done, 441);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_GT(stats->frames_played, 0u);
    EXPECT_FALSE(stats->first_nonsilent_at);
    EXPECT_EQ(stream("Phones")->config.format, SampleFormat::I16);

    auto empty = buffer(48000, epoch_);
    // Finished without a single push, which play() reports as a failure instead of returning
    // statistics of zero frames.
    empty->finish();
    done = std::async(std::launch::async, [&] { return player.play("Phones", empty, nullptr); });
    auto none = render_until("Phones", done, 441);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "TTS returned no audio frames");
}

TEST_F(PlayerTest, DeviceLookupFailures) {
    OutputPlayer player(host_);
    // The buffer is neither filled nor finished, so each lookup below has to fail before play()
    // starts waiting for audio.
    auto b = buffer(48000, epoch_);
    auto missing = player.play("Nowhere", b, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Output device not found: Nowhere");
    auto no_default = player.play("   ", b, nullptr);
    ASSERT_FALSE(no_default);
    EXPECT_EQ(no_default.error(), "no default output device");
    auto odd = player.play("Odd", b, nullptr);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "unsupported output sample format: u16le");
}

TEST_F(PlayerTest, BlankNamePlaysOnTheDefaultDevice) {
    host_->set_default_output("sink.Phones");
    OutputPlayer player(host_);
    auto b = buffer(48000, epoch_);
    ASSERT_TRUE(b->push(std::vector<float>(480, 0.5f)));
    b->finish();
    auto done = std::async(std::launch::async, [&] { return player.play(" \t ", b, nullptr); });
    auto stats = render_until("Phones", done, 441);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->device, "Phones");
}

TEST_F(PlayerTest, AProducerFarAheadWaitsUntilTheDeviceConsumedTheExcess) {
    OutputPlayer player(host_);
    auto b = buffer(24000, epoch_);
    const std::size_t fifteen_seconds = 24000 * 15;
    auto producer = std::async(std::launch::async, [&] {
        // One push larger than the buffer's room blocks until the device has taken enough, hence
        // the separate thread. Progress is read before finish() so that it shows the state at the
        // moment push() returned.
        auto r = b->push(std::vector<float>(fifteen_seconds, 0.1f));
        auto at_return = b->progress();
        b->finish();
        return std::make_pair(r, at_return);
    });
    auto done = std::async(std::launch::async, [&] { return player.play("Speakers", b, nullptr); });
    // Waiting for the producer also drives the device; without rendering the push would never get
    // room.
    auto [pushed, at_return] = render_until("Speakers", producer);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_LE(at_return.queued, 24000u * 12);
    // Consumed input samples when the last of the 15 s went in: about 3 s, never less.
    const std::size_t consumed = fifteen_seconds - at_return.queued;
    // At most 12 s may stay queued, so of 360000 samples at least 72000 must be gone when the last
    // ones go in. The upper bound allows another 0.1 s, 2400 samples, for rendering that runs on
    // before the push returns.
    EXPECT_GE(consumed, 24000u * 3);
    EXPECT_LT(consumed, 24000u * 3 + 2400);
    auto stats = render_until("Speakers", done);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->frames_played, 48000u * 15);
}

TEST_F(PlayerTest, ACancellationEndsThePlaybackAndThePendingPush) {
    OutputPlayer player(host_);
    auto b = buffer(24000, epoch_);
    // 15 s is more than the buffer takes at once, and the loop below consumes far less than the
    // excess of 3 s, so this push is still waiting when the epoch is raised.
    auto producer = std::async(std::launch::async, [&] { return b->push(std::vector<float>(24000 * 15, 0.1f)); });
    auto done = std::async(std::launch::async, [&] { return player.play("Speakers", b, nullptr); });
    // Play a little, then raise the epoch.
    while (b->progress().frames_played < 4800) {
        if (auto s = stream("Speakers")) s->render<float>(480);
    }
    epoch_.cancel();
    // Nothing is rendered after the cancellation, so play() has to notice it without the help of a
    // device callback.
    auto played = done.get();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), "speech cancelled");
    auto pushed = producer.get();
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), "speech cancelled");
    // A stale ticket is refused before anything opens.
    auto again = player.play("Phones", b, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "speech cancelled");
}

TEST_F(PlayerTest, AStreamErrorEndsTheUtteranceAndTheNextOneOpensAFreshStream) {
    OutputPlayer player(host_);
    auto b = buffer(48000, epoch_);
    ASSERT_TRUE(b->push(std::vector<float>(48000, 0.5f)));
    auto done = std::async(std::launch::async, [&] { return player.play("Speakers", b, nullptr); });
    while (b->progress().frames_played == 0) {
        if (auto s = stream("Speakers")) s->render<float>(480);
    }
    // By now a frame has been played, so the error hits a running utterance and not the opening of
    // the stream.
    stream("Speakers")->fail("device unplugged");
    auto failed = done.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "output stream failed: device unplugged");
    // The buffer carries the same error as play() returns, so whoever holds the buffer can learn
    // of the failure there.
    EXPECT_EQ(b->progress().error, "output stream failed: device unplugged");
    EXPECT_FALSE(player.has_open_output());
    EXPECT_FALSE(stream("Speakers")->open);

    auto next = buffer(48000, epoch_);
    ASSERT_TRUE(next->push(std::vector<float>(480, 0.5f)));
    next->finish();
    done = std::async(std::launch::async, [&] { return player.play("Speakers", next, nullptr); });
    EXPECT_TRUE(render_until("Speakers", done));
    // The failed stream was dropped, so the second utterance had to open another one on the same
    // device.
    EXPECT_EQ(player.stream_open_count(), 2u);
}

TEST_F(PlayerTest, ADeviceThatStopsAskingForAudioEndsThePlayback) {
    OutputPlayer::Limits limits;
    // Shortened so that the test does not sit through the default limit.
    limits.callbacks_stall = std::chrono::milliseconds(50);
    OutputPlayer player(host_, limits);
    auto b = buffer(48000, epoch_);
    ASSERT_TRUE(b->push(std::vector<float>(480, 0.5f)));
    b->finish();
    auto stalled = player.play("Speakers", b, nullptr);  // nothing renders
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "output device stopped delivering callbacks");
    EXPECT_FALSE(player.has_open_output());
}
