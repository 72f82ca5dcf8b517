// The capture side of the streaming path: which engines enable the selection, the in-flight limit
// and the full channel that stop it, the pause markers, the 16 kHz conversion and the gap rule.
#include "voxtral_engine/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::voxtral_engine {
namespace {

// Builds a chunk of n equal samples. The capture time is not set here; the gap test fills it in
// itself.
audio::AudioChunk chunk(std::size_t n, std::uint32_t rate, double timestamp = 0,
                        audio::DeviceType source = audio::DeviceType::Microphone) {
    audio::AudioChunk c;
    c.samples.assign(n, 0.1f);
    c.sample_rate = rate;
    c.timestamp = timestamp;
    c.device_type = source;
    return c;
}

// Takes what is queued without waiting. It stops at the first receive that yields no value, so an
// empty channel and a closed one look the same to the caller.
std::vector<StreamInput> drain(CaptureReceiver& rx) {
    std::vector<StreamInput> out;
    for (auto r = rx.channel.try_recv(); r; r = rx.channel.try_recv()) out.push_back(std::move(*r));
    return out;
}

TEST(CaptureSelection, OnlyTheExactStreamingEngineNameEnablesIt) {
    struct Case {
        const char* engine;
        bool listen;
        bool enabled;
        std::uint32_t delay;
    };
    // The comparison is case-sensitive, so "Voxtral" does not match. A disabled selection ignores
    // the requested 960 ms and reports 480, but it still keeps the listen flag.
    for (const Case& c : {Case{"voxtral", false, true, 960}, Case{"voxtral", true, true, 960},
                          Case{"Voxtral", true, false, 480}, Case{"parakeet", false, false, 480}}) {
        SCOPED_TRACE(c.engine);
        auto s = configure_capture(c.engine, 960, c.listen);
        // configure_capture also installs the selection it returns as the process-wide one; both
        // pointers must name the same object.
        EXPECT_EQ(capture_selection(), s);
        EXPECT_EQ(s->enabled(), c.enabled);
        EXPECT_EQ(s->routes_to_streaming(), c.enabled);
        EXPECT_EQ(s->delay_ms(), c.delay);
        EXPECT_EQ(s->listen_mode(), c.listen);
        EXPECT_FALSE(s->stopped());
        // Only an enabled selection has a receiver to hand out.
        EXPECT_EQ(s->take_receiver().has_value(), c.enabled);
        EXPECT_FALSE(s->take_receiver().has_value());  // taken once
        // A disabled selection drops everything and stays unstopped.
        if (!c.enabled) {
            s->feed(chunk(480, 48000), false, true);
            s->finish();
            EXPECT_EQ(s->pending_samples().load(), 0u);
            EXPECT_FALSE(s->stopped());
        }
    }
}

TEST(CaptureSelection, FeedCountsSixteenKilohertzSamplesUpToThirtySecondsInFlight) {
    CaptureSelection s("voxtral", 480, false);
    auto rx = *s.take_receiver();
    // 480 samples at 48 kHz last 10 ms, which is 160 samples at 16 kHz. The counter is kept in the
    // converted rate, whatever the rate of the chunk.
    s.feed(chunk(480, 48000), false, true);
    EXPECT_EQ(s.pending_samples().load(), 160u);
    s.feed(chunk(0, 16000), false, false);  // nothing to count, still queued
    EXPECT_EQ(s.pending_samples().load(), 160u);
    auto items = drain(rx);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].samples_16k, 160u);
    EXPECT_TRUE(items[0].in_speech);
    EXPECT_EQ(items[1].samples_16k, 0u);

    // The counter is set directly to get near the limit without queueing thirty seconds of audio.
    // The limit is 30 s x 16000 = 480,000 samples, and reaching it exactly is still allowed.
    s.pending_samples().store(479'900);
    s.feed(chunk(300, 48000), false, true);  // 100 more: exactly the limit
    EXPECT_EQ(s.pending_samples().load(), 480'000u);
    EXPECT_FALSE(s.stopped());
    // Three samples at 48 kHz are one at 16 kHz, the smallest step past the limit. The refused
    // chunk must leave the counter as it was.
    s.feed(chunk(3, 48000), false, true);
    EXPECT_TRUE(s.stopped());
    EXPECT_EQ(s.pending_samples().load(), 480'000u);
    // Only the 300-sample chunk was queued; the one that crossed the limit was not.
    EXPECT_EQ(drain(rx).size(), 1u);
    // Stopped for good: even an empty chunk is dropped, while the finish marker still goes.
    s.pending_samples().store(0);
    s.feed(chunk(0, 16000), true, false);
    s.finish();
    auto after = drain(rx);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].is_finish());
    EXPECT_TRUE(after[0].utterance_end);
    EXPECT_EQ(after[0].chunk.device_type, audio::DeviceType::Microphone);
    EXPECT_EQ(after[0].chunk.sample_rate, 16000u);
}

TEST(CaptureSelection, AFullChannelStopsStreamingAndTakesItsCountBack) {
    CaptureSelection s("voxtral", 480, false);
    auto rx = *s.take_receiver();
    // Each chunk counts as one converted sample, so the counter equals the number of queued items
    // and the channel fills long before the in-flight limit matters.
    for (std::size_t i = 0; i < CAPTURE_CAPACITY; ++i) s.feed(chunk(3, 48000), false, false);
    ASSERT_EQ(s.pending_samples().load(), CAPTURE_CAPACITY);
    EXPECT_FALSE(s.stopped());
    s.feed(chunk(3, 48000), false, false);
    EXPECT_TRUE(s.stopped());
    // The refused chunk was never queued, so no consumer could subtract its sample later; the
    // counter must not keep it.
    EXPECT_EQ(s.pending_samples().load(), CAPTURE_CAPACITY);
    EXPECT_EQ(drain(rx).size(), CAPTURE_CAPACITY);
    s.feed(chunk(3, 48000), false, false);  // drained, but stopped stays
    EXPECT_TRUE(drain(rx).empty());
    // A finish marker that finds no room sets stopped too.
    CaptureSelection full("voxtral", 480, false);
    auto full_rx = *full.take_receiver();
    // Empty chunks add nothing to the counter, which leaves the channel's room as the one limit
    // under test.
    for (std::size_t i = 0; i < CAPTURE_CAPACITY; ++i) full.feed(chunk(0, 16000), false, false);
    full.finish();
    EXPECT_TRUE(full.stopped());
}

TEST(CaptureSelection, PauseQueuesMicrophoneThenSystemUtteranceEnds) {
    // pause_capture has no argument and works on the installed selection, so this test must go
    // through configure_capture instead of building a selection of its own.
    auto s = configure_capture("voxtral", 480, false);
    auto rx = *s->take_receiver();
    pause_capture();
    auto items = drain(rx);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].chunk.device_type, audio::DeviceType::Microphone);
    EXPECT_EQ(items[1].chunk.device_type, audio::DeviceType::System);
    // The markers carry no audio, only the end of an utterance for their device.
    for (const auto& item : items) {
        EXPECT_TRUE(item.utterance_end);
        EXPECT_FALSE(item.in_speech);
        EXPECT_TRUE(item.chunk.samples.empty());
        EXPECT_EQ(item.chunk.chunk_id, 0u);
        EXPECT_EQ(item.chunk.sample_rate, 16000u);
    }
    // Installing another selection does not close the old channel, because s still holds it. The
    // empty result therefore shows that the pause no longer reaches it.
    configure_capture("parakeet", 480, false);
    pause_capture();  // disabled now: nothing more reaches the old channel
    EXPECT_TRUE(drain(rx).empty());
}

TEST(CaptureSelection, ReleasingTheLastHolderClosesTheChannel) {
    auto s = std::make_shared<CaptureSelection>("voxtral", 480, false);
    auto rx = *s->take_receiver();
    s->feed(chunk(10, 16000), false, false);
    // This drops the only reference and with it the sending side. What was queued before is still
    // delivered, and the receiver sees Closed after that.
    s.reset();
    EXPECT_EQ(rx.channel.try_recv().status, rt::RecvStatus::Value);
    EXPECT_EQ(rx.channel.try_recv().status, rt::RecvStatus::Closed);
}

TEST(Resampler, SixteenKilohertzPassesScaledAndClampedSamples) {
    // The two bytes are one signed 16-bit sample, low byte first. Full scale is 32767, so 1.0
    // gives 7F FF and -1.0 gives 80 01, while 2.0 is clamped. 0.5 gives 16383.5, which rounds to
    // 16384, or 40 00. Values that are not finite become silence rather than full scale.
    struct Case {
        float in;
        std::uint8_t lo, hi;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{1.0f, 0xFF, 0x7F}, Case{-1.0f, 0x01, 0x80}, Case{2.0f, 0xFF, 0x7F},
                          Case{nan, 0x00, 0x00}, Case{-inf, 0x00, 0x00}, Case{0.5f, 0x00, 0x40}}) {
        SCOPED_TRACE(c.in);
        Resampler r;
        auto bytes = r.pcm(std::vector<float>{c.in}, 16000);
        ASSERT_EQ(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], c.lo);
        EXPECT_EQ(bytes[1], c.hi);
    }
}

TEST(Resampler, DecimatesFortyEightKilohertzAndRepeatsBelowSixteen) {
    Resampler r;
    std::vector<float> ones(480, 1.0f);
    // 480 samples at 48 kHz become 160 at 16 kHz, two bytes each.
    auto bytes = r.pcm(ones, 48000);
    EXPECT_EQ(bytes.size(), 320u);
    // Joins two bytes, low byte first; the cast brings back the sign.
    auto sample = [&](std::size_t i) {
        return static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    // The ring starts with zeros: the first outputs ramp in, then a constant passes unchanged.
    EXPECT_LT(sample(0), 3000);
    // The bound lies a little under 32767 to leave room for the filter's rounding.
    EXPECT_GE(sample(159), 32760);
    // State carries over: the next chunk continues at full level.
    auto more = r.pcm(ones, 48000);
    ASSERT_EQ(more.size(), 320u);
    EXPECT_GE(static_cast<std::int16_t>(more[0] | (more[1] << 8)), 32760);
    // A change of rate rebuilds the filter and restarts the ring with zeros.
    auto at8k = r.pcm(std::vector<float>{0.25f, -0.25f}, 8000);
    // Each 8 kHz sample is written twice: 2 inputs x 2 copies x 2 bytes = 8.
    ASSERT_EQ(at8k.size(), 8u);
    // 0.25 x 32767 = 8191.75 rounds to 8192, which is 0x2000. The negative sample below gives
    // -8192, or 0xE000.
    EXPECT_EQ(std::vector<std::uint8_t>(at8k.begin(), at8k.begin() + 4),
              (std::vector<std::uint8_t>{0x00, 0x20, 0x00, 0x20}));
    EXPECT_EQ(std::vector<std::uint8_t>(at8k.begin() + 4, at8k.end()),
              (std::vector<std::uint8_t>{0x00, 0xE0, 0x00, 0xE0}));
    EXPECT_TRUE(r.pcm(ones, 0).empty());
    // A rate of 0 changed nothing: the 8 kHz filter is still in place.
    EXPECT_EQ(r.pcm(std::vector<float>{0.25f}, 8000).size(), 4u);
}

// The cases cover input lengths that leave 0, 1 and 2 bytes over after the groups of three, which
// need no, two and one padding signs. The last case has high bytes and reaches the "/" sign of the
// alphabet.
TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, out] : cases) {
        std::vector<std::uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(base64(bytes), out) << in;
    }
}

TEST(CaptureGap, EitherClockMissingMoreThanThreeQuartersOfASecond) {
    struct Case {
        double timestamp;
        std::optional<std::uint64_t> previous_capture, captured;
        bool gap;
    };
    // The previous chunk ends at 10.0 on the recording clock, and 0.02 s is the new chunk's own
    // length. In the third case the recording clock shows just 0.68 s, but the capture clock shows
    // 0.88 s, and one clock over 0.75 is enough. In the last case the times are unsigned, so a
    // plain subtraction would wrap to a huge gap.
    const Case cases[] = {
        {10.80, std::nullopt, std::nullopt, true},   // 10.80 - 10.0 - 0.02 = 0.78
        {10.70, std::nullopt, std::nullopt, false},  // no capture times: the recording clock decides
        {10.70, 5'000'000, 5'900'000, true},         // 0.9 - 0.02 = 0.88
        {10.70, 5'000'000, 5'700'000, false},       {10.70, 5'000'000, std::nullopt, false},
        {10.70, 5'900'000, 5'000'000, false},  // captured before: floored at 0
    };
    for (const Case& c : cases) {
        auto ch = chunk(320, 16000, c.timestamp);  // 0.02 s
        ch.captured_at_us = c.captured;
        EXPECT_EQ(capture_gap(c.previous_capture, ch, 10.0), c.gap) << c.timestamp;
    }
}

}  // namespace
}  // namespace qv::voxtral_engine
