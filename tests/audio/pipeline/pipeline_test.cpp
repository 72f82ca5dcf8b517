// The live pipeline with fake neighbours and the energy-scripted voice-activity source.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>

#include "audio/pipeline/audio_pipeline.hpp"
#include "support/scripted_vad.hpp"

using namespace qv::audio;
using namespace qv::audio::pipeline;
using qv::test::append_silence;
using qv::test::append_tone;

namespace {

constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

// The test thread flips tts_active while the pipeline runs, hence the atomic. The plain listen
// flag has to be set before Rig::start and left alone afterwards.
struct FakeTranslation : TranslationHooks {
    bool listen = false;
    std::atomic<bool> tts_active{false};
    mutable std::mutex mu;
    std::vector<std::string> observed;  // guarded by mu
    bool listen_mode() const override { return listen; }
    bool is_outbound_tts_active(std::chrono::milliseconds window) const override {
        // Pins the look-back window: each query from the pipeline must ask about the last 150 ms.
        EXPECT_EQ(window.count(), 150);
        return tts_active;
    }
    void observe_capture_speech(const std::string& label, double) override {
        std::lock_guard g(mu);
        observed.push_back(label);
    }
};

// What a fake speaker client saw; outlives the client, which the pipeline owns.
struct SpeakerStats {
    explicit SpeakerStats(std::string source) : tl(std::make_shared<diarization::SpeakerTimeline>(source)) {}
    std::atomic<std::size_t> fed{0};
    std::atomic<int> finished{0};
    std::shared_ptr<diarization::SpeakerTimeline> tl;
    std::mutex mu;
    std::vector<double> finalize_requests;  // guarded by mu
};

struct FakeSpeaker : SpeakerClient {
    explicit FakeSpeaker(std::shared_ptr<SpeakerStats> s) : stats(std::move(s)) {}
    std::shared_ptr<SpeakerStats> stats;
    void feed_audio(std::span<const float> s) override { stats->fed += s.size(); }
    void finalize_through(double seconds) override {
        std::lock_guard g(stats->mu);
        stats->finalize_requests.push_back(seconds);
    }
    void finish() override { ++stats->finished; }
    std::shared_ptr<diarization::SpeakerTimeline> timeline() const override { return stats->tl; }
};

struct FakeStreaming : StreamingCapture {
    std::mutex mu;
    std::vector<std::tuple<std::size_t, bool, bool>> fed;  // (samples, boundary, speaking); guarded by mu
    std::atomic<int> finished{0};
    // Claiming the audio switches the pipeline to the mode in which the engine gets the chunks and
    // no segments are cut.
    bool routes_to_streaming() const override { return true; }
    void feed(AudioChunk c, bool boundary, bool speaking) override {
        std::lock_guard g(mu);
        fed.emplace_back(c.samples.size(), boundary, speaking);
    }
    void finish() override { ++finished; }
};

struct FakeMetrics : AudioMetricsSink {
    std::mutex mu;
    std::vector<std::uint64_t> ids;  // guarded by mu
    void record(const AudioMetric& m) override {
        std::lock_guard g(mu);
        ids.push_back(m.chunk_id);
    }
};

// Builds one chunk at 48 kHz; a caller that feeds another rate overwrites sample_rate afterwards,
// as Rig::feed does. The id matters as well, since the top few values are read as flush signals
// instead of audio.
AudioChunk capture(DeviceType source, std::vector<float> samples, std::uint64_t id, bool own_excluded = false,
                   std::optional<std::uint64_t> captured = 1'000'000'000) {
    AudioChunk c;
    c.samples = std::move(samples);
    c.sample_rate = 48000;
    c.chunk_id = id;
    c.device_type = source;
    c.own_audio_excluded = own_excluded;
    c.captured_at_us = captured;
    return c;
}

// A running pipeline over fakes, fed directly through its input channel.
struct Rig {
    std::shared_ptr<RecordingState> state = RecordingState::create();
    AudioSender transcription = AudioSender::unbounded();
    AudioSender mixed = AudioSender::unbounded();
    std::shared_ptr<FakeTranslation> translation = std::make_shared<FakeTranslation>();
    std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();
    // Filled by the factory in start, one entry per client the pipeline asks for, so its size
    // shows which sources got one.
    std::vector<std::shared_ptr<SpeakerStats>> speakers;
    // Declared after the state, channels and stats it works with, so it is destroyed before them.
    AudioPipelineManager manager;
    // Indexed by the numeric value of DeviceType. Each source counts from 0 on its own, so a
    // microphone chunk and a system chunk may share an id, and the two counters together give the
    // number of chunks fed.
    std::uint64_t next_id[2] = {0, 0};

    void start(std::uint32_t rate = 48000, bool speaker_id = false,
               std::shared_ptr<StreamingCapture> streaming = {}) {
        PipelineNeighbours n;
        n.translation = translation;
        n.metrics = metrics;
        n.streaming = std::move(streaming);
        n.vad_source = qv::test::energy_source();
        if (speaker_id) {
            // Keeps a shared pointer to the stats before handing the client over, because the
            // pipeline owns the client and may destroy it before the test looks at the results.
            n.speaker_clients = [this](std::uint32_t, const std::string& source) {
                speakers.push_back(std::make_shared<SpeakerStats>(source));
                return std::make_unique<FakeSpeaker>(speakers.back());
            };
        }
        state->start_recording();
        auto r = manager.start(state, transcription, rate, mixed, {"Mic", devices::InputDeviceKind::Wired},
                               {"System", devices::InputDeviceKind::Unknown}, std::move(n));
        // A fatal assertion returns from this helper only, so the calling test carries on after a
        // failed start.
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // Sends audio in 10 ms blocks of the given rate as capture chunks of one source.
    void feed(DeviceType source, const std::vector<float>& audio, std::uint32_t rate = 48000,
              bool own = false, bool stamped = true) {
        // A block is 480 samples at 48000 and 160 at 16000; the last one is shorter when the audio
        // is no multiple of that.
        const std::size_t block = rate / 100;
        for (std::size_t i = 0; i < audio.size(); i += block) {
            std::vector<float> part(
                audio.begin() + static_cast<std::ptrdiff_t>(i),
                audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + block)));
            // Each stamped chunk carries the same capture time, 5,000 s in microseconds, so a
            // speech end worked out backwards from it must come out smaller.
            auto c = capture(source, std::move(part), next_id[static_cast<int>(source)]++, own,
                             stamped ? std::optional<std::uint64_t>(5'000'000'000ull) : std::nullopt);
            c.sample_rate = rate;
            ASSERT_TRUE(manager.input_sender()->send(std::move(c)));
        }
    }
    // Both sources in alternating 10 ms blocks, as live capture delivers them.
    void feed_both(const std::vector<float>& mic, const std::vector<float>& sys) {
        // Ten milliseconds at 48 kHz only, so this helper fits a rig started with the default
        // rate.
        const std::size_t block = 480;
        for (std::size_t i = 0; i < std::max(mic.size(), sys.size()); i += block) {
            for (auto [src, a] :
                 {std::pair{DeviceType::Microphone, &mic}, std::pair{DeviceType::System, &sys}}) {
                // The shorter source simply stops, and the longer one goes on alone.
                if (i >= a->size()) continue;
                std::vector<float> part(
                    a->begin() + static_cast<std::ptrdiff_t>(i),
                    a->begin() + static_cast<std::ptrdiff_t>(std::min(a->size(), i + block)));
                ASSERT_TRUE(manager.input_sender()->send(
                    capture(src, std::move(part), next_id[static_cast<int>(src)]++)));
            }
        }
    }
    std::vector<AudioChunk> drain(AudioSender& ch) {
        // recv waits for a chunk and returns nothing only once the channel is closed and empty.
        // Calling this while the pipeline still runs would therefore block, so drain belongs after
        // the stop.
        std::vector<AudioChunk> out;
        while (auto c = ch.recv()) out.push_back(std::move(*c));
        return out;
    }
    std::vector<AudioChunk> stop() {
        // The order matters: the state leaves recording first, then the manager flushes the speech
        // still held into the channels and ends them, and only then can the drain run to its end
        // and include those last segments.
        state->stop_recording();
        manager.force_flush_and_stop();
        return drain(transcription);
    }
};

// Half a second of silence, the tone, then one second of silence, which is long enough for the
// processor to close the segment without a flush. With the defaults at 48000 that is 24000 + 48000
// + 48000 = 120000 samples, or 2.5 s.
std::vector<float> utterance(std::uint32_t rate, double seconds = 1.0) {
    std::vector<float> a;
    append_silence(a, rate / 2);
    append_tone(a, static_cast<std::size_t>(seconds * rate), rate);
    append_silence(a, rate);
    return a;
}

}  // namespace

TEST(AudioPipeline, FlushSignalsHandOverHeldSpeechAndTheirSamplesAreNotAudio) {
    Rig rig;
    rig.start();
    std::vector<float> speech;
    append_tone(speech, 48000, 48000);  // no trailing silence: the processor still holds it
    rig.feed(DeviceType::Microphone, speech);
    EXPECT_EQ(rig.transcription.try_recv().status, qv::rt::RecvStatus::Empty);

    // The signal carries a whole second of tone on purpose: if its samples were treated as audio,
    // its id would turn up in the metrics.
    auto flush = capture(DeviceType::Microphone, speech, MAX_ID - 10);
    ASSERT_TRUE(rig.manager.input_sender()->send(flush));
    // The timeout only limits a failing run; a segment ends the wait as soon as it arrives.
    auto seg = rig.transcription.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(seg) << "the flush signal handed nothing over";
    EXPECT_EQ(seg->chunk_id, 0u);
    EXPECT_EQ(seg->sample_rate, 16000u);
    EXPECT_EQ(seg->speaker_label, "mic");

    // Just below the reserved range: ordinary audio.
    auto ordinary = capture(DeviceType::Microphone, std::vector<float>(480, 0.0f), MAX_ID - 11);
    ASSERT_TRUE(rig.manager.input_sender()->send(ordinary));
    rig.stop();
    std::lock_guard g(rig.metrics->mu);
    EXPECT_EQ(std::count(rig.metrics->ids.begin(), rig.metrics->ids.end(), MAX_ID - 10), 0);
    EXPECT_EQ(std::count(rig.metrics->ids.begin(), rig.metrics->ids.end(), MAX_ID - 11), 1);
    // The tone makes 48000 / 480 = 100 chunks and the ordinary one adds 1, so 101 ids are
    // expected; a recorded flush signal would make it 102.
    EXPECT_EQ(rig.metrics->ids.size(), speech.size() / 480 + 1);
}

TEST(AudioPipeline, SegmentsCarryDefaultLabelsIsolationAndLatencyMarks) {
    Rig rig;
    rig.start();
    rig.feed(DeviceType::Microphone, utterance(48000));
    // The isolated utterance has to come before the unisolated one, because a single unisolated
    // chunk also marks the system audio after it.
    rig.feed(DeviceType::System, utterance(48000), 48000, /*own=*/true);
    rig.feed(DeviceType::System, utterance(48000), 48000, /*own=*/false);
    rig.feed(DeviceType::Microphone, utterance(48000), 48000, false, /*stamped=*/false);
    auto segs = rig.stop();
    ASSERT_EQ(segs.size(), 4u);
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        // One counter numbers the segments of both sources in the order they are sent, starting at
        // 0.
        EXPECT_EQ(segs[i].chunk_id, i);
        EXPECT_EQ(segs[i].sample_rate, 16000u);
        EXPECT_FALSE(segs[i].speaker_timeline);
        EXPECT_TRUE(segs[i].dispatched_at_us.has_value());
        // The capture stamp belongs to the input chunks; a segment carries its dispatch time and,
        // where it can be worked out, a speech end instead.
        EXPECT_FALSE(segs[i].captured_at_us.has_value());
        labels.push_back(*segs[i].speaker_label);
    }
    // Sources are processed independently, so compare as sets per source.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "mic"), 2);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "system"), 2);
    std::vector<bool> sys_isolated;
    for (const auto& s : segs) {
        if (s.device_type == DeviceType::System) {
            sys_isolated.push_back(s.own_audio_excluded);
        } else {
            EXPECT_FALSE(s.own_audio_excluded);
        }
    }
    // Segments of one source keep the order in which that source was fed, so the flags can be
    // compared as a sequence.
    EXPECT_EQ(sys_isolated, (std::vector<bool>{true, false}));
    // Speech-end estimates from the stamped capture; the unstamped microphone chunk clears the marker.
    const auto& first_mic = segs[0].device_type == DeviceType::Microphone ? segs[0] : segs[1];
    EXPECT_TRUE(first_mic.speech_end_at_us.has_value());
    // Speech stopped before the chunk that closed the segment was captured, so the estimate lies
    // below the common stamp.
    EXPECT_LT(*first_mic.speech_end_at_us, 5'000'000'000ull);
    EXPECT_FALSE(segs.back().speech_end_at_us.has_value());
    // Segment times fall on whole 16 kHz samples. A timestamp of 0.5 s is sample 8000, and 8000 /
    // 16 = 500 ms, the same as 0.5 * 1000.
    EXPECT_DOUBLE_EQ(segs[0].timestamp * 1000.0, std::round(segs[0].timestamp * 16000.0) / 16.0);
    std::lock_guard g(rig.translation->mu);
    EXPECT_FALSE(rig.translation->observed.empty());
}

TEST(AudioPipeline, SegmentsShorterThan800SamplesAreDropped) {
    // A hard cut at 12 s followed by exactly n samples of speech gives a final segment of n samples.
    auto locate_cut = [] {
        auto p = *vad::ContinuousVadProcessor::create(16000, 500, qv::test::energy_source());
        std::vector<float> a;
        append_silence(a, 16000);
        // One second more than the 12 s limit, so the hard cut falls inside the tone.
        append_tone(a, 13 * 16000, 16000);
        for (std::size_t i = 0; i < a.size(); i += 480) {
            auto r = p->process_audio(
                std::span<const float>(a).subspan(i, std::min<std::size_t>(480, a.size() - i)));
            // Converts milliseconds to samples at 16 per millisecond. Rounding matters because a
            // sample position can be a fraction such as 62.5 ms, which is sample 1000, and
            // truncating a slightly low product would give 999.
            if (r && !r->empty()) return static_cast<std::size_t>(std::llround(r->front().end_ms * 16.0));
        }
        // No segment came out; the assertion on the cut below turns this into a failure.
        return std::size_t{0};
    };
    const std::size_t cut = locate_cut();
    // Also guards the unsigned subtraction below, which would wrap around if the cut lay inside
    // the leading silence.
    ASSERT_GT(cut, 16000u);
    for (std::size_t n : {std::size_t{799}, std::size_t{800}}) {
        Rig rig;
        // Feeding at the processing rate keeps sample counts exact, since no rate conversion
        // stands between the input and the segment lengths.
        rig.start(16000);
        std::vector<float> a;
        append_silence(a, 16000);
        // Silence and tone together come to cut + n samples. The tone ends without silence behind
        // it, so the n samples past the cut stay held until the stop flushes them as the last
        // segment.
        append_tone(a, cut - 16000 + n, 16000);
        rig.feed(DeviceType::Microphone, a, 16000);
        auto segs = rig.stop();
        // The limit is inclusive: 799 left-over samples vanish and only the 12 s segment remains,
        // while 800 survive as a second one.
        ASSERT_EQ(segs.size(), n == 800 ? 2u : 1u) << n;
        // The hard cut length, 12 s * 16000.
        EXPECT_EQ(segs[0].samples.size(), 192000u);
        if (n == 800) {
            EXPECT_EQ(segs[1].samples.size(), 800u);
        }
    }
}

TEST(AudioPipeline, OwnVoiceDuringSpokenTranslationIsNotCut) {
    Rig rig;
    rig.start(48000, /*speaker_id=*/true);
    ASSERT_EQ(rig.speakers.size(), 1u);  // not in listen mode: the system client only
    // With our own translated voice playing, system audio that may contain it must not become
    // speech. The first feed below is such audio and leaves no segment.
    rig.translation->tts_active = true;
    const auto a = utterance(48000);
    rig.feed(DeviceType::System, a, 48000, /*own=*/false);
    rig.feed(DeviceType::System, a, 48000, /*own=*/true);  // the tap excludes our voice: cut as usual
    auto segs = rig.stop();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].speaker_label, "system");
    EXPECT_FALSE(segs[0].own_audio_excluded);  // one unisolated chunk taints the rest
    EXPECT_EQ(segs[0].speaker_timeline, rig.speakers[0]->tl);
    // The speaker client gets both utterances in full at the capture rate, including the one that
    // is not cut: 2 * 120000 = 240000 samples. Cutting and speaker tracking are therefore fed
    // separately.
    EXPECT_EQ(rig.speakers[0]->fed.load(), 2 * a.size());
    EXPECT_EQ(rig.speakers[0]->finished.load(), 1);
}

TEST(AudioPipeline, ListenModeLabelsTheMicrophoneAndResolvesSpeakers) {
    Rig rig;
    // Set before the start, because that is when the clients are created; listen mode adds one for
    // the microphone.
    rig.translation->listen = true;
    rig.start(48000, /*speaker_id=*/true);
    ASSERT_EQ(rig.speakers.size(), 2u);
    // Finds the system client by its source name, so the test does not depend on the order of
    // creation.
    auto sys = rig.speakers[0]->tl->source() == "system" ? rig.speakers[0] : rig.speakers[1];
    // The preset speaker covers 0 to 10 s and the progress mark says the timeline is settled that
    // far, so the tone from 0.5 to 1.5 s resolves to S2. The microphone timeline stays empty,
    // which gives the unknown label.
    sys->tl->add_segment({0.0, 10.0, "S2", 0.9f});
    sys->tl->record_progress(10.0);
    rig.feed(DeviceType::Microphone, utterance(48000));
    rig.feed(DeviceType::System, utterance(48000));
    auto segs = rig.stop();
    ASSERT_EQ(segs.size(), 2u);
    for (const auto& s : segs) {
        EXPECT_EQ(s.speaker_label, s.device_type == DeviceType::System ? "system:S2" : "mic:unknown");
        EXPECT_TRUE(s.speaker_timeline);
    }
}

TEST(AudioPipeline, EachCutSegmentAsksItsSourcesSpeakerClientToFinalizeThroughItsEnd) {
    Rig rig;
    rig.translation->listen = true;
    rig.start(48000, /*speaker_id=*/true);
    ASSERT_EQ(rig.speakers.size(), 2u);
    rig.feed(DeviceType::System, utterance(48000, 1.0));
    rig.feed(DeviceType::Microphone, utterance(48000, 2.0));
    rig.feed(DeviceType::System, utterance(48000, 1.5));
    auto segs = rig.stop();
    ASSERT_EQ(segs.size(), 3u);
    std::map<std::string, std::vector<double>> ends;
    for (const auto& s : segs) {
        // Segment samples are at 16 kHz whatever the capture rate, so start plus length / 16000 is
        // the end in seconds. The client is expected to be asked for that end plus the margin.
        const double end = s.timestamp + static_cast<double>(s.samples.size()) / 16000.0;
        // Grouped by source because segments of the two sources may interleave freely, while those
        // of one source stay in order and can be matched by index.
        ends[s.device_type == DeviceType::System ? "system" : "mic"].push_back(end + FINALIZE_MARGIN_S);
    }
    for (const auto& speaker : rig.speakers) {
        std::lock_guard g(speaker->mu);
        // The map creates an empty list for a source without segments, so such a client would be
        // expected to have had no requests.
        const auto& want = ends[speaker->tl->source()];
        ASSERT_EQ(speaker->finalize_requests.size(), want.size()) << speaker->tl->source();
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(speaker->finalize_requests[i], want[i], 1e-9) << speaker->tl->source() << " " << i;
    }
}

TEST(AudioPipeline, StreamingEngineGetsEveryChunkAndNoSegmentsAreCut) {
    Rig rig;
    auto streaming = std::make_shared<FakeStreaming>();
    rig.start(48000, false, streaming);
    const auto a = utterance(48000);
    rig.feed(DeviceType::Microphone, a);
    // Switched on before the first system chunk is sent, so the whole system utterance counts as
    // playing over our own voice.
    rig.translation->tts_active = true;
    rig.feed(DeviceType::System, a);  // zeroed for the engine; the processor runs on zeros
    auto segs = rig.stop();
    EXPECT_TRUE(segs.empty());
    EXPECT_EQ(streaming->finished.load(), 1);
    std::lock_guard g(streaming->mu);
    std::size_t audio = 0, boundaries = 0;
    for (auto& [n, boundary, speaking] : streaming->fed) {
        if (boundary) {
            ++boundaries;
            // A boundary is a marker of its own: it carries no samples and always reports that
            // nobody is speaking.
            EXPECT_EQ(n, 0u);
            EXPECT_FALSE(speaking);
        } else {
            ++audio;
        }
    }
    // Zeroed chunks are still passed on, so the count is 120000 / 480 = 250 for each source, 500
    // together.
    EXPECT_EQ(audio, rig.next_id[0] + rig.next_id[1]);
    EXPECT_EQ(boundaries, 1u);  // the microphone's utterance; the zeroed system audio has none
}

TEST(AudioPipeline, MixedWindowsCoverBothSourcesAndCarryTheSpeechCount) {
    Rig rig;
    rig.start();
    const auto a = utterance(48000);
    // Alternating blocks let both sources fill the same windows.
    rig.feed_both(a, a);
    auto segs = rig.stop();
    auto windows = rig.drain(rig.mixed);
    ASSERT_FALSE(windows.empty());
    std::size_t total = 0;
    std::uint64_t last_id = 0;
    for (const auto& w : windows) {
        // A window is 50 ms at 48 kHz.
        EXPECT_EQ(w.samples.size(), 2400u);
        EXPECT_EQ(w.sample_rate, 48000u);
        // The id of a mixed window is no running number but the count of speech segments so far.
        // It can stay the same from window to window, never falls, and ends no higher than the
        // number of segments cut.
        EXPECT_GE(w.chunk_id, last_id);
        EXPECT_LE(w.chunk_id, segs.size());
        last_id = w.chunk_id;
        total += w.samples.size();
    }
    // Mixing adds the sources on top of each other, so 2.5 s of each gives 2.5 s of mix: 50
    // windows of 2400 samples, 120000 in all and not 240000.
    EXPECT_EQ(total, a.size());  // the two sources overlap in one mix
}

TEST(AudioPipeline, ClosedTranscriptionChannelKeepsTheMixGoing) {
    Rig rig;
    rig.start();
    // Closed before any audio arrives, so the segment cut from the utterance cannot be delivered.
    // That failure must not stop the mixing.
    rig.transcription.close();
    rig.feed(DeviceType::Microphone, utterance(48000));
    rig.stop();
    EXPECT_FALSE(rig.drain(rig.mixed).empty());
}

TEST(AudioPipeline, VadThatCannotBeCreatedFailsTheStart) {
    AudioPipelineManager m;
    PipelineNeighbours n;
    n.vad_source = []() -> qv::expected<std::unique_ptr<vad::SpeechProbabilitySource>, std::string> {
        return qv::unexpected(std::string("bad model"));
    };
    auto r = m.start(RecordingState::create(), AudioSender::unbounded(), 48000, std::nullopt, {}, {}, n);
    ASSERT_FALSE(r.has_value());
    // The source's own message is kept behind a fixed prefix.
    EXPECT_EQ(r.error(), "Failed to create VAD session: bad model");
    // A failed start leaves the manager idle.
    EXPECT_FALSE(m.running());
}
