/*
 * Drives the recording path without real audio hardware: stream callbacks hand buffers to
 * AudioCapture, which converts them into chunks and sends them through RecordingState to a channel
 * that the tests drain. Errors take the same way into RecordingState, whose counters decide when
 * recording stops. The last test covers open_bounded, which puts a deadline on opening a device
 * and holds a gate shared by all opens until a late one has finished. Several tests read messages
 * from captured stderr, and each capture has to be ended before the next begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "audio/capture/audio_capture.hpp"
#include "audio/capture/stream_callbacks.hpp"
#include "audio/capture/stream_open.hpp"
#include "audio/recording_state.hpp"
#include "support/scripted_audio_host.hpp"

using namespace qv::audio;
using namespace qv::audio::capture;
using qv::test::endpoint;
using qv::test::ScriptedAudioHost;

namespace {

// A recording that is already running, with its output end in reach. The channel handle passed to
// the state shares its queue with the member, so a test can drain or close it from outside.
struct Pipeline {
    std::shared_ptr<RecordingState> state = RecordingState::create();
    AudioSender channel = AudioSender::unbounded();
    Pipeline() {
        state->start_recording();
        state->set_audio_sender(channel);
    }
    std::vector<AudioChunk> drain() {
        std::vector<AudioChunk> out;
        while (true) {
            auto r = channel.try_recv();
            // try_recv does not wait, so drain returns what is queued at this moment and gives an
            // empty vector when nothing is.
            if (!r.value) break;
            out.push_back(std::move(*r.value));
        }
        return out;
    }
};

// The device is always an Input here, whatever the capture is made for; the role that shapes
// processing is the separate DeviceType passed to AudioCapture::create.
SharedDevice device(const std::string& name) {
    return std::make_shared<const devices::AudioDevice>(
        devices::AudioDevice{name, devices::DeviceType::Input});
}

}  // namespace

TEST(RecordingState, ErrorBudgetStopsAtTheTenthRecoverableError) {
    auto state = RecordingState::create();
    state->start_recording();
    int calls = 0;
    state->set_error_callback([&](AudioError) { ++calls; });
    testing::internal::CaptureStderr();
    // Nine errors are the most that recording survives. The tenth is of another kind, which shows
    // that recoverable kinds share one count.
    for (int i = 0; i < 9; ++i) state->report_error(AudioError::StreamFailed);
    EXPECT_TRUE(state->is_recording());
    state->report_error(AudioError::DeviceDisconnected);
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(state->is_recording());
    EXPECT_EQ(calls, 10);
    EXPECT_NE(log.find("Recoverable audio error (9): StreamFailed"), std::string::npos);
    EXPECT_NE(log.find("Too many recoverable errors (10), stopping recording"), std::string::npos) << log;
    // Running out of the recoverable budget stops the recording but is not recorded as a fatal
    // error.
    EXPECT_FALSE(state->has_fatal_error());
    // A fresh start resets the budget.
    state->start_recording();
    // Without the reset, the ten errors of the earlier run would still count and the new recording
    // would have no budget left.
    EXPECT_EQ(state->error_count(), 0u);
    EXPECT_FALSE(state->last_error());
}

TEST(RecordingState, FifteenthErrorOfAnyKindStopsAfterTheCallback) {
    auto state = RecordingState::create();
    state->start_recording();
    int calls = 0;
    state->set_error_callback([&](AudioError) { ++calls; });
    // Nine recoverable errors stay one below their own limit, so the stop seen further down comes
    // from the non-recoverable kind.
    for (int i = 0; i < 9; ++i) state->report_error(AudioError::BufferOverflow);
    EXPECT_TRUE(state->is_recording());
    testing::internal::CaptureStderr();
    // These bring the total to 9 + 5 = 14, one short of the limit for all kinds, so that message
    // must not appear yet.
    for (int i = 0; i < 5; ++i) state->report_error(AudioError::ConfigurationError);
    auto log14 = testing::internal::GetCapturedStderr();
    EXPECT_NE(log14.find("Non-recoverable audio error: ConfigurationError"), std::string::npos);
    EXPECT_EQ(log14.find("Too many total audio errors"), std::string::npos);
    EXPECT_FALSE(state->is_recording());
    EXPECT_TRUE(state->has_fatal_error());
    testing::internal::CaptureStderr();
    // The fifteenth error arrives when recording has already stopped. It is still counted, still
    // reaches the callback and still writes the message about the total.
    state->report_error(AudioError::ConfigurationError);
    auto log15 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 15);
    EXPECT_NE(log15.find("Too many total audio errors (15), stopping recording"), std::string::npos) << log15;
}

TEST(RecordingState, GateDropsWhilePausedAndRefusesWithoutSender) {
    auto state = RecordingState::create();
    state->start_recording();
    EXPECT_EQ(state->send_audio_chunk({}).error(), "Audio pipeline not ready - no sender available");
    auto ch = AudioSender::unbounded();
    state->set_audio_sender(ch);
    EXPECT_TRUE(state->send_audio_chunk({}));
    ASSERT_TRUE(state->pause_recording());
    EXPECT_EQ(state->pause_recording().error(), "Recording is already paused");
    // While paused, a send reports success although the chunk is dropped, so a caller does not
    // count a pause as an error. The statistics below stay at the one chunk sent before.
    EXPECT_TRUE(state->send_audio_chunk({}));
    EXPECT_EQ(state->get_stats().chunks_sent, 1u);
    EXPECT_TRUE(state->get_current_pause_duration());
    ASSERT_TRUE(state->resume_recording());
    EXPECT_EQ(state->resume_recording().error(), "Recording is not paused");
    ch.close();
    // A closed channel and a missing sender are told apart by their texts. After stop_recording
    // the text is the one for a missing sender, so stopping also lets go of the channel.
    EXPECT_EQ(state->send_audio_chunk({}).error(), "Failed to send audio chunk");
    state->stop_recording();
    EXPECT_EQ(state->pause_recording().error(), "Cannot pause when not recording");
    EXPECT_EQ(state->resume_recording().error(), "Cannot resume when not recording");
    EXPECT_EQ(state->send_audio_chunk({}).error(), "Audio pipeline not ready - no sender available");
    // The duration outlives the stop so that it can still be read afterwards; cleanup is what
    // clears it.
    EXPECT_TRUE(state->get_recording_duration());
    state->cleanup();
    EXPECT_FALSE(state->get_recording_duration());
}

TEST(AudioErrorTexts, KindsCarryTheirUserTexts) {
    EXPECT_EQ(user_text(AudioError::DeviceDisconnected), "Audio device was disconnected");
    EXPECT_EQ(user_text(AudioError::PermissionDenied), "Microphone permission denied");
    EXPECT_EQ(user_text(AudioError::SampleRateUnsupported), "Audio sample rate not supported");
    // Pins the numeric value, so inserting or reordering kinds ahead of this one fails here.
    EXPECT_EQ(static_cast<int>(AudioError::BufferOverflow), 8);
    EXPECT_TRUE(is_recoverable(AudioError::BufferOverflow));
    EXPECT_FALSE(is_recoverable(AudioError::ConfigurationError));
}

TEST(SampleConverters, ScaleByTheirFormatsDivisor) {
    std::int16_t i16[] = {32767, -32768};
    auto a = convert_i16(i16, 2);
    EXPECT_EQ(a[0], 1.0f);
    // The divisor is the largest positive value, so the most negative sample goes slightly past
    // -1: -32768 / 32767 is about -1.00003, and for 8 bits -128 / 127 is about -1.0079.
    EXPECT_NEAR(a[1], -1.00003f, 1e-5);
    std::int8_t i8[] = {-128, 127};
    auto b = convert_i8(i8, 2);
    EXPECT_NEAR(b[0], -1.0079f, 1e-4);
    EXPECT_EQ(b[1], 1.0f);
    // The smallest value is written as a subtraction because 2147483648 does not fit an int. At
    // this size a float cannot hold the difference of one, so both ends come out as exactly 1 and
    // -1.
    std::int32_t i32[] = {2147483647, -2147483647 - 1};
    auto c = convert_i32(i32, 2);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], -1.0f);
}

TEST(StreamCallbacks, FloatBuffersPassUnchangedAndErrorsReachTheBudget) {
    Pipeline p;
    ScriptedAudioHost host;
    auto capture = AudioCapture::create(device("Mic"), p.state, 48000, 1, DeviceType::System);
    auto mic = endpoint("Mic", true);
    auto stream = build_input_stream(host, mic, mic.config, capture);
    ASSERT_TRUE(stream);
    // nextafter gives the float right beside 0.3f, so even a rounding step of one unit in the
    // conversion would show in the comparison.
    std::vector<float> data = {0.1f, -0.2f, std::nextafter(0.3f, 1.0f)};
    host.streams[0]->on_data({qv::platform::SampleFormat::F32, data.data(), data.size()});
    auto chunks = p.drain();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples, data);  // system audio: raw, bit for bit
    // The host's text for a lost device becomes DeviceDisconnected, a recoverable kind, and one
    // such error leaves the recording running.
    host.streams[0]->on_error(std::string(qv::platform::DEVICE_NOT_AVAILABLE));
    EXPECT_EQ(p.state->last_error(), AudioError::DeviceDisconnected);
    EXPECT_TRUE(p.state->is_recording());

    auto other = mic.config;
    other.format = qv::platform::SampleFormat::Other;
    other.format_name = "s24le";
    // The format is refused when the stream is built, before any data could arrive, and the
    // message carries the host's own name for it.
    EXPECT_EQ(build_input_stream(host, mic, other, capture).error(), "Unsupported sample format: s24le");
}

TEST(AudioCapture, ClassifiesStreamErrors) {
    struct Case {
        const char* text;
        AudioError kind;
        bool unknown_logged;
    } cases[] = {{"Device Disconnected", AudioError::DeviceDisconnected, false},
                 {"No such device", AudioError::DeviceDisconnected, false},
                 {"Access Denied", AudioError::PermissionDenied, false},
                 {"channel closed", AudioError::ChannelClosed, false},
                 {"the stream has failed", AudioError::StreamFailed, false},
                 {"something odd", AudioError::StreamFailed, true}};
    for (const auto& c : cases) {
        // Each case gets a fresh state, so last_error cannot be left over from the case before and
        // no budget runs out.
        auto state = RecordingState::create();
        state->start_recording();
        auto capture = AudioCapture::create(device("Mic"), state, 48000, 1, DeviceType::System);
        testing::internal::CaptureStderr();
        capture->handle_stream_error(c.text);
        auto log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(state->last_error(), c.kind) << c.text;
        // Unknown texts fall back to StreamFailed, the same kind that a recognised failure gets,
        // so only the log line tells the two apart.
        EXPECT_EQ(log.find("Unknown audio error: ") != std::string::npos, c.unknown_logged) << c.text;
    }
}

TEST(AudioCapture, Microphone44100StereoGivesConsecutive48kMonoChunksFromTheSecondBuffer) {
    Pipeline p;
    auto capture = AudioCapture::create(device("USB Mic"), p.state, 44100, 2, DeviceType::Microphone);
    ASSERT_TRUE(capture->has_persistent_resampler());
    ASSERT_TRUE(capture->has_normalizer());
    // A quiet 1 kHz tone on the left channel, silence on the right: mono is half of it.
    std::size_t frame = 0;
    auto buffer = [&] {
        // Each buffer holds 441 frames, 10 ms at 44100 Hz, as interleaved pairs. Only the even
        // positions are filled, which leaves the right channel at zero.
        std::vector<float> b(441 * 2);
        // frame lives outside the lambda and runs on from buffer to buffer, so the tone has no
        // jump in phase at the joints.
        for (std::size_t i = 0; i < 441; ++i, ++frame)
            b[2 * i] = 0.02f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * frame / 44100.0));
        return b;
    };
    capture->process_audio_data(buffer());
    EXPECT_TRUE(p.drain().empty()) << "441 < 512 frames are only queued";
    // Now 882 frames are queued: one block of 512 is taken, and 370 wait for later buffers.
    capture->process_audio_data(buffer());
    auto first = p.drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].chunk_id, 0u);
    EXPECT_EQ(first[0].sample_rate, 48000u);
    EXPECT_EQ(first[0].device_type, DeviceType::Microphone);
    // 512 frames at 44100 Hz make about 557.3 at 48000 Hz, and the chunk may be off by one sample.
    EXPECT_NEAR(static_cast<double>(first[0].samples.size()), 512 * 48000.0 / 44100.0, 1.0);
    EXPECT_TRUE(first[0].captured_at_us);
    EXPECT_FALSE(first[0].own_audio_excluded);

    std::vector<AudioChunk> all;
    for (int i = 0; i < 2000; ++i) {  // 20 s
        capture->process_audio_data(buffer());
        for (auto& c : p.drain()) all.push_back(std::move(c));
    }
    // The first chunk had id 0 and was taken out separately, so all[0] has to carry 1. A gap would
    // mean that a chunk was lost or an id was used up without being sent.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].chunk_id, i + 1);
    // 48 kHz output for 44.1 kHz input, give or take the queued remainder and the filter delay.
    std::size_t total = first[0].samples.size();
    for (const auto& c : all) total += c.samples.size();
    // The two opening buffers and the 2000 of the loop make 882882 frames in, which is 960960
    // samples out; the tolerance of 1200 samples is 25 ms.
    EXPECT_NEAR(static_cast<double>(total), 2002 * 441 * 48000.0 / 44100.0, 1200.0);
    // Normalised: the tone (mono amplitude 0.01, far below -23 LUFS) has been raised, under the ceiling.
    float peak = 0;
    // Only the later half is measured, which gives the normaliser about 10 s to raise its gain.
    // Going above 0.05 from a mono amplitude of 0.01 takes a gain of more than five.
    for (std::size_t i = all.size() / 2; i < all.size(); ++i)
        for (float x : all[i].samples) peak = std::max(peak, std::abs(x));
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 0.8912509f);
}

TEST(AudioCapture, NothingAfterStopAndSystemCarriesTheIsolationFlag) {
    Pipeline p;
    // The flag is set on the shared state, not on the capture, and shows up in the chunk that the
    // capture sends.
    p.state->set_own_audio_excluded(true);
    auto sys = AudioCapture::create(device("Tap"), p.state, 48000, 1, DeviceType::System);
    sys->process_audio_data(std::vector<float>(480, 0.5f));
    auto chunks = p.drain();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].own_audio_excluded);
    EXPECT_EQ(chunks[0].samples, std::vector<float>(480, 0.5f));
    p.state->stop_recording();
    sys->process_audio_data(std::vector<float>(480, 0.5f));
    EXPECT_TRUE(p.drain().empty());
    // Buffers that arrive after a stop are expected, so they are dropped without using up the
    // error budget.
    EXPECT_EQ(p.state->error_count(), 0u);
}

TEST(AudioCapture, ClosedPipelineCountsAsProcessingFailed) {
    Pipeline p;
    auto sys = AudioCapture::create(device("Tap"), p.state, 48000, 1, DeviceType::System);
    // Recording is still on and a sender is still set, so the failure comes from the send itself
    // and is reported as an error, unlike data that arrives after a stop.
    p.channel.close();
    sys->process_audio_data(std::vector<float>(10, 0.1f));
    EXPECT_EQ(p.state->last_error(), AudioError::ProcessingFailed);
}

TEST(AudioCapture, RouteGenerationIsFixedAtTheFirstFeed) {
    struct Route : OriginalAudioRoute {
        std::uint64_t gen = 3;
        std::vector<std::uint64_t> fed;
        bool enabled() const override { return true; }
        std::uint64_t current_generation() const override { return gen; }
        // Keeps only the generation that came with each feed, which is all the test compares.
        void feed(std::uint64_t g, DeviceType, const std::vector<float>&, std::uint32_t, bool) override {
            fed.push_back(g);
        }
    };
    auto route = std::make_shared<Route>();
    Pipeline p;
    auto mic = AudioCapture::create(device("Mic"), p.state, 48000, 1, DeviceType::Microphone, std::nullopt,
                                    nullptr, route);
    mic->process_audio_data(std::vector<float>(480, 0.1f));
    // The route moves on to generation 4 between two buffers, yet the second feed must still carry
    // 3: a capture stays with the generation it began with, so its audio is not mixed into a later
    // one.
    route->gen = 4;
    mic->process_audio_data(std::vector<float>(480, 0.1f));
    EXPECT_EQ(route->fed, (std::vector<std::uint64_t>{3, 3}));
}

TEST(StreamOpen, HungOpenTimesOutBlocksTheGateAndClosesLateStream) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Stands in for an open stream and counts its own closing. Moving empties the source's
    // pointer, and the destructor skips an empty one, so a moved-from Probe is not counted.
    struct Probe {
        std::shared_ptr<std::atomic<int>> closed;
        ~Probe() {
            if (closed) ++*closed;
        }
        Probe(std::shared_ptr<std::atomic<int>> c) : closed(std::move(c)) {}
        Probe(Probe&& o) noexcept : closed(std::move(o.closed)) {}
    };
    auto closed = std::make_shared<std::atomic<int>>(0);
    // The opener captures by value because it goes on running after open_bounded has given up,
    // when the caller's variables may be gone.
    auto result = open_bounded<std::shared_ptr<Probe>>(
        "USB Mic",
        [released, closed]() -> qv::expected<std::shared_ptr<Probe>, std::string> {
            // Blocks until the test sets the promise, which stands for a driver that hangs for
            // longer than the one-second deadline.
            released.wait();
            return std::make_shared<Probe>(closed);
        },
        std::chrono::seconds(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), open_timeout_message("USB Mic", 1));
    EXPECT_NE(result.error().find("did not open within 1 seconds"), std::string::npos);
    // A second open while the first still hangs fails at once.
    auto second = open_bounded<int>("Other", [] { return qv::expected<int, std::string>(1); });
    // The timeout gives control back to the caller but does not free the gate, which stays taken
    // for as long as the first opener hangs. This opener would have succeeded at once, so the
    // error can only come from the gate.
    EXPECT_EQ(second.error(), GATE_BUSY_MESSAGE);
    // Capturing begins before the release, because the late opener writes its message as soon as
    // it can go on.
    testing::internal::CaptureStderr();
    release.set_value();
    // The late stream is closed on another thread, so the test polls for up to 500 times 10 ms,
    // about 5 s, instead of relying on one fixed wait.
    for (int i = 0; i < 500 && !GatePermit::is_free(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(GatePermit::is_free());
    // The count is read once the gate is seen free, and it must already be 1; with the opposite
    // order, a new open could start while the late stream still holds the device.
    EXPECT_EQ(closed->load(), 1) << "the late stream is closed before the gate opens";
    EXPECT_NE(log.find("Audio device opened after its deadline; closing it"), std::string::npos);
    // The gate is free again; results come back unchanged, failures too.
    EXPECT_EQ(*open_bounded<int>("Mic", [] { return qv::expected<int, std::string>(7); }), 7);
    EXPECT_EQ(open_bounded<int>(
                  "Mic", [] { return qv::expected<int, std::string>(qv::unexpected(std::string("no"))); })
                  .error(),
              "no");
    // An exception in the opener comes back as an ordinary error that names the device and leaves
    // out the exception's own text.
    EXPECT_EQ(
        open_bounded<int>("Mic", []() -> qv::expected<int, std::string> { throw std::runtime_error("x"); })
            .error(),
        "Opening audio device 'Mic' failed unexpectedly");
    // The gate has to be free after a success, a returned failure and a thrown exception alike;
    // one permit left behind would make every later open fail as busy.
    EXPECT_TRUE(GatePermit::is_free());
}
