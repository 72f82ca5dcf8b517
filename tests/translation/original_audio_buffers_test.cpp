// The audio-thread side of the untranslated-voice route as pure functions and tables: the ring and
// its resampler, the five sample formats, the feed's checks and the render callback's silence rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "translation/original_audio_buffers.hpp"

using namespace qv::translation::original_audio;
using qv::platform::SampleFormat;

namespace {

// Pops until pop() reports nothing left, so the buffer is empty afterwards; a test that checks
// size() has to do so before calling this.
std::vector<float> drain(PcmBuffer& b) {
    std::vector<float> out;
    float x;
    while (b.pop(x)) out.push_back(x);
    return out;
}

// Committed routes in the shared state, as a commit leaves them, without the owner.
struct CommittedRoutes {
    // The same failure object goes into both routes, so a failure recorded through either one can
    // be read from c.failure.
    std::shared_ptr<Failure> failure = std::make_shared<Failure>();
    std::shared_ptr<Routes> routes = std::make_shared<Routes>();
    // Fills the shared state that feed() and render_route() read. The id goes into both routes and
    // into route_id because a route whose id differs from route_id plays silence. The generation
    // and routing are set last, when the id and the pair are already in place.
    explicit CommittedRoutes(std::uint64_t id, std::uint32_t rate = 48000) {
        routes->outgoing = std::make_shared<Route>(failure, id, rate);
        routes->listening = std::make_shared<Route>(failure, id, rate);
        Shared& sh = shared();
        sh.route_id = id;
        {
            std::lock_guard g(sh.routes_lock);
            sh.routes = routes;
        }
        // Tests read this value back instead of repeating it; being above zero, it also lets a
        // test form an older generation as gen - 1.
        sh.generation = 7;
        sh.routing = true;
    }
    // The shared state outlives this object, so the pair and its id are taken out again; otherwise
    // the next test would start with this one's route.
    ~CommittedRoutes() {
        Shared& sh = shared();
        sh.silence();
        std::lock_guard g(sh.routes_lock);
        sh.routes.reset();
        sh.route_id = 0;
    }
};

}  // namespace

// The ring holds 200 ms at its own rate: 44100 / 5 = 8820 samples. One second at 48 kHz is five
// times that, so only the end survives, and the lower bound leaves the resampler a few samples of
// slack at the edges.
TEST(PcmBufferTest, ALongBlockKeepsOnlyItsLast200MillisecondsResampled) {
    PcmBuffer b(44100);
    std::vector<float> second(48000);
    // A ramp from 0 to 1 makes position readable from value: the last fifth starts near 0.8, hence
    // the 0.79 limit below.
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(i) / 48000.0f;
    b.push(second, 48000);
    EXPECT_LE(b.size(), 8820u);
    EXPECT_GT(b.size(), 8800u);
    auto out = drain(b);
    EXPECT_GT(out.front(), 0.79f);  // the block's last fifth
}

// Finite values outside the range are clamped to 1 or -1, while NaN and infinity become 0, so an
// infinite sample turns into silence and not into full volume.
TEST(PcmBufferTest, EqualRatesCopySampleForSampleMadeSafe) {
    PcmBuffer b(48000);
    b.push(std::vector<float>{0.25f, std::nanf(""), 1.7f, -2.0f, std::numeric_limits<float>::infinity()}, 48000);
    EXPECT_EQ(drain(b), (std::vector<float>{0.25f, 0.0f, 1.0f, -1.0f, 0.0f}));
}

// The first two blocks share a rate and add up to 960 samples. The third, 441 samples at 44.1 kHz,
// is 10 ms, so at most 480 samples at 48 kHz; its opposite sign would expose any sample left from
// before.
TEST(PcmBufferTest, ABlockAtAnotherRateEmptiesTheRingFirst) {
    PcmBuffer b(48000);
    b.push(std::vector<float>(480, 0.5f), 48000);
    b.push(std::vector<float>(480, 0.5f), 48000);
    EXPECT_EQ(b.size(), 960u);
    b.push(std::vector<float>(441, -0.5f), 44100);
    auto out = drain(b);
    ASSERT_FALSE(out.empty());
    EXPECT_LT(out.size(), 481u);
    for (float x : out) EXPECT_EQ(x, -0.5f);
    EXPECT_EQ(b.input_rate(), 44100u);
}

// 150 + 150 samples exceed the 200 that fit, so the oldest 100 go and 50 of 0.1 stay ahead of 150
// of 0.2. The last block has rate 0; handling that as a change of rate would empty the ring and
// fail the size check.
TEST(PcmBufferTest, AFullRingDropsTheOldestAndIgnoresEmptyBlocks) {
    PcmBuffer b(1000);  // 200 samples
    b.push(std::vector<float>(150, 0.1f), 1000);
    b.push(std::vector<float>(150, 0.2f), 1000);
    b.push({}, 1000);
    b.push(std::vector<float>(10, 0.9f), 0);
    auto out = drain(b);
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(out.front(), 0.1f);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.2f), 150);
}

TEST(SampleFormatsTest, ConversionTable) {
    struct Row {
        float x;
        std::int16_t i16;
        std::int32_t i32;
        std::uint16_t u16;
        std::uint32_t u32;
    };
    const Row rows[] = {
        {0.0f, 0, 0, 32768, 2147483648u},
        {1.0f, 32767, 2147483647, 65535, 4294967295u},
        {-1.0f, -32767, -2147483647, 0, 0},
        {0.5f, 16383, 1073741823, 49151, 3221225471u},
        {-0.5f, -16383, -1073741823, 16384, 1073741824u},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sample_i16(r.x), r.i16) << r.x;
        EXPECT_EQ(sample_i32(r.x), r.i32) << r.x;
        EXPECT_EQ(sample_u16(r.x), r.u16) << r.x;
        EXPECT_EQ(sample_u32(r.x), r.u32) << r.x;
        EXPECT_EQ(sample_f32(r.x), r.x);
    }
    // 0.7 * 32767 is about 22936.9, so cutting gives 22936 where rounding would give 22937.
    EXPECT_EQ(sample_i16(0.7f), static_cast<std::int16_t>(std::trunc(0.7f * 32767.0f)));
}

TEST(RouteRenderTest, StereoSixteenBitGetsEachSampleTwiceAndUnsignedSilenceIsMidScale) {
    CommittedRoutes c(5);
    const std::uint64_t gen = shared().generation;
    feed(gen, false, std::vector<float>{0.5f, -0.25f}, 48000, false);
    // Eight slots are four stereo frames, but only two samples were fed, so the last two frames
    // must be filled with silence. The 123 shows that each slot is written.
    std::vector<std::int16_t> out(8, 123);
    render_route(*c.routes->outgoing, {SampleFormat::I16, out.data(), out.size()}, 2);
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, 16383, -8191, -8191, 0, 0, 0, 0}));

    // The ring is empty by now. For an unsigned format silence is the middle of the range, since 0
    // stands for -1.0.
    std::vector<std::uint16_t> idle(4, 1);
    render_route(*c.routes->outgoing, {SampleFormat::U16, idle.data(), idle.size()}, 2);
    EXPECT_EQ(idle, (std::vector<std::uint16_t>(4, SILENCE_U16)));
}

TEST(RouteRenderTest, OnlyTheCommittedLiveRouteOfTheCurrentGenerationPlays) {
    CommittedRoutes c(9);
    Shared& sh = shared();
    const std::uint64_t gen = sh.generation;
    // An uncommitted pair: routing is set, but its id is not the committed one.
    auto failure = std::make_shared<Failure>();
    Route prepared(failure, 10, 48000);
    {
        std::lock_guard g(prepared.buffer_lock);
        // Pushed directly under the buffer's lock, because feed() reaches only the committed pair.
        // The samples are there, so the silence below comes from the id alone.
        prepared.buffer.push(std::vector<float>(4, 0.5f), 48000);
    }
    std::vector<float> out(4, 9.0f);
    render_route(prepared, {SampleFormat::F32, out.data(), out.size()}, 1);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));

    // A block of an older generation is dropped.
    feed(gen - 1, true, std::vector<float>(4, 0.5f), 48000, true);
    // The output takes four samples; had the older block of 0.5 been kept, it would have come out
    // first.
    feed(gen, true, std::vector<float>(4, 0.25f), 48000, true);
    render_route(*c.routes->listening, {SampleFormat::F32, out.data(), out.size()}, 1);
    EXPECT_EQ(out, std::vector<float>(4, 0.25f));

    // Not routing: silence even with samples buffered.
    feed(gen, true, std::vector<float>(4, 0.25f), 48000, true);
    sh.routing = false;
    render_route(*c.routes->listening, {SampleFormat::F32, out.data(), out.size()}, 1);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

// System audio whose last argument is false turns routing off and records the failure, and neither
// block reaches the listening ring. A microphone block with the same false is accepted, as the
// stereo test shows.
TEST(FeedTest, SystemAudioFromACaptureThatHearsUsStopsTheRouteOnce) {
    CommittedRoutes c(11);
    Shared& sh = shared();
    const std::uint64_t gen = sh.generation;
    feed(gen, true, std::vector<float>(4, 0.5f), 48000, false);
    EXPECT_FALSE(sh.routing);
    EXPECT_TRUE(c.failure->failed());
    EXPECT_EQ(c.failure->message(), std::string(NOT_ISOLATED_TEXT));
    // Later blocks are dropped: routing is off and the first message stays.
    c.failure->set("Original audio output failed: later");
    feed(gen, true, std::vector<float>(4, 0.5f), 48000, false);
    EXPECT_EQ(c.failure->message(), std::string(NOT_ISOLATED_TEXT));
    EXPECT_EQ(c.routes->listening->buffer.size(), 0u);
    // The claim succeeds once and then returns false, which keeps one failure from being reported
    // twice.
    EXPECT_TRUE(c.failure->claim_report());
    EXPECT_FALSE(c.failure->claim_report());
}
