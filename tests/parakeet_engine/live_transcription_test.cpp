// Speech segments through the transcription task on the real Parakeet engine over the synthetic
// models: engine choice, readiness, recognition, speaker labels and the published records.
#include <gtest/gtest.h>

#include "audio/diarization/speaker_timeline.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "audio/transcription/transcription_task.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "support/engine_registry.hpp"
#include "support/test_env.hpp"
#include "transcription_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::audio;
using namespace qv::audio::transcription;
using qv::parakeet_engine::ParakeetEngine;
using qv::parakeet_engine::ParakeetRecognizerAdapter;
using qv::parakeet_engine::QuantizationType;
using qv::test::script_frames;
using qv::test::TINY_BLANK;

// Answers the engine choice with the one Parakeet engine handed in and no Whisper: whisper_init
// returns an error and whisper_engine a null pointer, so recognised text can only come from
// Parakeet.
class OneEngineSlots {
public:
    explicit OneEngineSlots(std::shared_ptr<ParakeetEngine> engine) : engine_(std::move(engine)) {}
    qv::expected<void, std::string> whisper_init() {
        return qv::unexpected(std::string("Failed to initialize whisper engine: not built"));
    }
    std::shared_ptr<WhisperRecognizer> whisper_engine() { return nullptr; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<ParakeetRecognizer> parakeet_engine() {
        // A new adapter is made on every call, but all of them share engine_, so the model whose
        // load the readiness check begins is there when the task transcribes.
        return std::make_shared<ParakeetRecognizerAdapter>(engine_);
    }

private:
    std::shared_ptr<ParakeetEngine> engine_;
};

// Reading the configuration fails here, which puts the selection on its fallback: the test expects
// a model from the catalogue instead of a refusal.
class NoConfig : public TranscriptConfigSource {
public:
    TranscriptConfigRead read() override { return TranscriptConfigRead::failure("no database"); }
};

// The rate is fixed, so the samples must be 16 kHz. The timeline stays null for the microphone;
// the system chunks pass the one that can name their speaker.
AudioChunk segment(std::uint64_t id, std::string label, std::vector<float> samples, double at,
                   std::shared_ptr<diarization::SpeakerTimeline> timeline = nullptr) {
    AudioChunk c;
    c.samples = std::move(samples);
    c.sample_rate = 16000;
    c.timestamp = at;
    c.chunk_id = id;
    c.speaker_label = std::move(label);
    c.speaker_timeline = std::move(timeline);
    c.dispatched_at_us = latency_now_us();
    return c;
}

TEST(LiveTranscription, SpeechSegmentsBecomeOrderedLabelledUpdatesOnTheParakeetEngine) {
    fs::path models = qv::test::make_temp_dir("models");
    qv::test::copy_model(qv::test::tiny_models(), models / "parakeet" / "tiny-fp32");
    qv::test::copy_model(qv::test::tiny_models(), models / "parakeet" / "tiny-q8");
    auto fp32 = qv::test::spec_for("tiny-fp32", qv::test::tiny_models());
    // Both folders hold the same files and the FP32 entry comes first in the catalogue, so loading
    // "tiny-q8" shows that the quantization decides, not the position.
    fp32.quantization = QuantizationType::FP32;
    auto q8 = qv::test::spec_for("tiny-q8", qv::test::tiny_models());
    ParakeetEngine::Options options;
    options.catalogue = {fp32, q8};
    auto engine = ParakeetEngine::new_with_models_dir(models, options);
    ASSERT_TRUE(engine) << engine.error();

    EngineSelection selection{std::make_shared<NoConfig>(),
                              qv::test::registry_over(std::make_shared<OneEngineSlots>(*engine))};
    ASSERT_TRUE(validate_transcription_model_ready(selection));
    // The check only begins the load; the chunks below wait for it in the task.
    auto load = (*engine)->latest_load();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->model(), "tiny-q8") << "without a configuration the first int8 model loads";
    auto prepared = get_or_init_transcription_engine(selection);
    ASSERT_TRUE(prepared) << prepared.error();

    auto timeline = std::make_shared<diarization::SpeakerTimeline>("system");
    // Speaker "1" talks from 0 to 30 s and progress is recorded up to 30 s, so the system chunks
    // at 2.0 and 4.0 s fall inside a stretch that is already labelled; the first must come out as
    // "system:S1".
    timeline->add_segment({0.0, 30.0, "1", 0.95f});
    timeline->record_progress(30.0);

    auto events = std::make_shared<qv::test::EventRecorder>();
    auto chunks = qv::rt::Channel<AudioChunk>::unbounded();
    // Cleared before the task starts, because the test counts exactly one speech-detected event
    // for its two spoken segments.
    reset_speech_detected();
    auto task = TranscriptionTask::start({events, *prepared, "rec-e2e", {}, chunks, nullptr, {}});
    chunks.send(segment(0, "mic", script_frames({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {TINY_BLANK, 1}}), 0.5));
    chunks.send(segment(1, "system", script_frames({{4, 1}, {8, 1}, {TINY_BLANK, 1}}), 2.0, timeline));
    chunks.send(segment(2, "system", script_frames({{TINY_BLANK, 1}}), 4.0, timeline));  // no words
    // Closing marks the end of the stream, so the task can finish; chunks already queued are still
    // worked off, as the three progress events below show.
    chunks.close();
    ASSERT_TRUE(task->wait_for(std::chrono::seconds(60)));

    auto updates = events->named("transcript-update");
    // Three chunks give two updates: the blank-only one publishes no text, yet it still counts as
    // progress and is not reported as a lost chunk.
    ASSERT_EQ(updates.size(), 2u);
    std::vector<TranscriptUpdate> read;
    for (auto& u : updates) {
        auto r = read_transcript_update(u.payload);
        ASSERT_TRUE(r) << r.error();
        read.push_back(*r);
    }
    EXPECT_EQ(read[0].text, "Hello, world.");
    EXPECT_EQ(read[0].source, "mic");
    EXPECT_EQ(read[1].text, "say now");
    EXPECT_EQ(read[1].source, "system:S1");
    EXPECT_EQ(read[1].sequence_id, read[0].sequence_id + 1);
    EXPECT_EQ(read[1].recording_session_id, "rec-e2e");
    EXPECT_FLOAT_EQ(read[1].confidence, 0.85f);
    EXPECT_EQ(events->named("speech-detected").size(), 1u);
    EXPECT_EQ(events->named("transcription-progress").size(), 3u);
    EXPECT_TRUE(events->named("transcription-error").empty());
    EXPECT_TRUE(events->named("transcript-chunk-loss-detected").empty());
}

}  // namespace
