#pragma once
// ContinuousVadProcessor: cuts a stream of mono audio into speech segments. A small resampler brings
// the input to 16 kHz, the voice-activity detector scores 30 ms frames, and the processor's own
// segmentation keeps the audio of the speech in progress, splits continuous speech that runs long
// at the quietest moment of its last three seconds (at the latest after 12 s), never lets two
// segments overlap, and force-closes open speech at the flush.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/vad/voice_activity_detector.hpp"
#include "util/expected.hpp"

namespace qv::audio::vad {

struct SpeechSegment {
    std::optional<double> speech_end_ms;  // end of voice before the post-speech pad; detector ends only
    std::vector<float> samples;           // 16 kHz mono
    double start_ms = 0;
    double end_ms = 0;
    double detected_at_ms = 0;
    float confidence = 0;
};

// Linear interpolation between 5-sample means, streaming: an output sample comes out once the input
// two samples beyond its position has arrived (or at the flush).
class VadResampler {
public:
    explicit VadResampler(std::uint32_t input_rate) : input_rate_(input_rate) {}
    std::vector<float> process(std::span<const float> input, bool flush);

private:
    std::vector<float> buffer_;
    std::uint64_t buffer_first_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t produced_ = 0;
    std::uint32_t input_rate_;
};

// Makes the probability source of one new processor (the Silero model by default).
using ProbabilitySourceFactory =
    std::function<qv::expected<std::unique_ptr<SpeechProbabilitySource>, std::string>()>;
ProbabilitySourceFactory silero_source_factory();

class ContinuousVadProcessor {
public:
    static qv::expected<std::unique_ptr<ContinuousVadProcessor>, std::string> create(
        std::uint32_t input_rate, std::uint32_t redemption_ms);
    static qv::expected<std::unique_ptr<ContinuousVadProcessor>, std::string> create(
        std::uint32_t input_rate, std::uint32_t redemption_ms, const ProbabilitySourceFactory& source);

    qv::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples);
    qv::expected<std::vector<SpeechSegment>, std::string> flush();

    // 16 kHz samples received but not yet framed, and already run through the detector.
    std::size_t pending_samples() const { return frame_buffer_.size(); }
    std::uint64_t processed_samples() const { return processed_; }
    bool is_speech_active() const { return in_speech_; }

private:
    ContinuousVadProcessor(std::uint32_t input_rate, VoiceActivityDetector detector);
    qv::expected<void, std::string> frame_step(std::span<const float> frame);
    void queue_split();
    void take_queue(std::vector<SpeechSegment>& out);

    VoiceActivityDetector detector_;
    VadResampler resampler_;
    std::vector<float> frame_buffer_;
    std::vector<SpeechSegment> queue_;
    std::vector<float> speech_buffer_;
    std::size_t frame_size_ = VAD_FRAME_SAMPLES;
    std::uint64_t processed_ = 0;
    std::uint64_t segment_start_ = 0;
    std::uint64_t speech_start_ = 0;
    std::uint64_t last_emitted_end_ = 0;
    double post_speech_pad_ms_ = 400.0;
    bool in_speech_ = false;
    bool start_logged_ = false;
};

// Percent done (0..100) and a message; answers whether to go on.
using VadProgress = std::function<bool(std::uint32_t percent, const std::string& message)>;

// Runs a new 16 kHz processor over a whole recording: one pass up to 60 s, otherwise 10 s blocks
// with progress (and cancellation) every 5 percent.
qv::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks_with_progress(
    std::span<const float> samples, std::uint32_t redemption_ms, const VadProgress& progress);
qv::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks_with_progress(
    std::span<const float> samples, std::uint32_t redemption_ms, const VadProgress& progress,
    const ProbabilitySourceFactory& source);

}  // namespace qv::audio::vad
