#pragma once
// What the live pipeline needs of its neighbours, each behind a small interface so the pipeline can
// run (and be tested) before, and independently of, the subsystems that implement them. None of
// these calls may block the pipeline for long: capture runs through the same task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/audio_chunk.hpp"
#include "audio/diarization/speaker_timeline.hpp"
#include "audio/vad/continuous_vad.hpp"
#include "shell/event_emitter.hpp"

namespace qv::audio::pipeline {

// One record per capture chunk for the metrics batcher of live transcription.
struct AudioMetric {
    std::chrono::steady_clock::time_point instant;
    std::uint64_t chunk_id = 0;
    std::size_t sample_count = 0;
    double duration_ms = 0;
    float mean_abs_amplitude = 0;
};

class AudioMetricsSink {
public:
    virtual ~AudioMetricsSink() = default;
    virtual void record(const AudioMetric& metric) = 0;  // never waits
};

// The live speaker identification of one source.
class SpeakerClient {
public:
    virtual ~SpeakerClient() = default;
    // Takes samples at the client's input rate. Queues them: a stalled helper never stalls the caller.
    virtual void feed_audio(std::span<const float> samples) = 0;
    // Asks for the timeline to be final through `seconds` of the source (where speech just ended)
    // as soon as the helper can; never waits.
    virtual void finalize_through(double seconds) = 0;
    // Ends the helper; may block up to its own limit.
    virtual void finish() = 0;
    // The source's live timeline (copies share one state).
    virtual std::shared_ptr<diarization::SpeakerTimeline> timeline() const = 0;
};

// Starts a client for (input rate, source name "system" or "mic"); none when live speaker
// identification is off or the helper cannot be started.
using SpeakerClientFactory =
    std::function<std::unique_ptr<SpeakerClient>(std::uint32_t input_rate, const std::string& source)>;

// Speaker clients over the diarization helper (DiarizationClient::start). A helper lost during the
// recording is told to the page through `events` as a "transcription-error" of phase
// "speaker-identification" (shown as a message; the recording and its transcription go on).
SpeakerClientFactory diarization_speaker_clients(std::shared_ptr<shell::EventEmitter> events = nullptr);

// The streaming recognition engine's capture selection.
class StreamingCapture {
public:
    virtual ~StreamingCapture() = default;
    virtual bool routes_to_streaming() const = 0;
    // Hands the chunk over without waiting (dropping it when the engine's input is full).
    virtual void feed(AudioChunk chunk, bool utterance_boundary, bool speaking) = 0;
    virtual void finish() = 0;
};

// What the pipeline asks of live translation.
class TranslationHooks {
public:
    virtual ~TranslationHooks() = default;
    virtual bool listen_mode() const = 0;
    // The program's own outbound spoken translation played less than `window` ago.
    virtual bool is_outbound_tts_active(std::chrono::milliseconds window) const = 0;
    // This source is speaking (label "mic", "mic:unknown" or "system"; position in seconds).
    virtual void observe_capture_speech(const std::string& label, double timestamp) = 0;
};

struct PipelineNeighbours {
    std::shared_ptr<TranslationHooks> translation;  // none: not in listen mode, no spoken output
    std::shared_ptr<StreamingCapture> streaming;    // none: segments go to the chunk transcription
    SpeakerClientFactory speaker_clients;           // none: live speaker identification off
    std::shared_ptr<AudioMetricsSink> metrics;      // none: metrics are not recorded
    vad::ProbabilitySourceFactory vad_source;       // none: the Silero model
};

}  // namespace qv::audio::pipeline
