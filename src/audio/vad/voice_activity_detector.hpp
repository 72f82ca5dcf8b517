#pragma once
// The voice-activity detector under the continuous processor: it turns a speech probability per
// 30 ms frame into speech-start and speech-end reports and keeps the audio of the speech in
// progress. The probability comes from a SpeechProbabilitySource (the Silero model, or a scripted
// source in tests), which sees the audio re-buffered into its own window length; each frame takes the
// probability of the latest window completed by then, so the model's recurrent state runs over the
// audio exactly once and in order.
//
// Speech starts when the probability rises above the start threshold and is confirmed once the
// speech has lasted the minimum speech length (a shorter burst is forgotten without a report); it
// ends after the redemption time of frames below the silence threshold. Reports carry the pre- and
// post-speech pads.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/expected.hpp"

namespace qv::audio::vad {

inline constexpr std::uint32_t VAD_SAMPLE_RATE = 16000;
inline constexpr std::size_t VAD_FRAME_SAMPLES = 480;

struct VadSettings {
    std::uint32_t sample_rate = VAD_SAMPLE_RATE;
    float positive_speech_threshold = 0.5f;
    float negative_speech_threshold = 0.35f;
    std::uint32_t pre_speech_pad_ms = 300;
    std::uint32_t post_speech_pad_ms = 400;
    std::uint32_t min_speech_ms = 250;
    std::uint32_t redemption_ms = 500;
};

// A model that scores fixed windows of 16 kHz audio, keeping its own state between calls.
class SpeechProbabilitySource {
public:
    virtual ~SpeechProbabilitySource() = default;
    virtual std::size_t window_samples() const = 0;
    // The speech probability of the next window (exactly window_samples() samples).
    virtual qv::expected<float, std::string> probability(std::span<const float> window) = 0;
};

struct SpeechStart {
    double start_ms = 0;  // pre-speech pad included
};
struct SpeechEnd {
    double start_ms = 0;  // pads included
    double end_ms = 0;
    std::vector<float> samples;  // from start to end
};
using VadReport = std::variant<SpeechStart, SpeechEnd>;

class VoiceActivityDetector {
public:
    VoiceActivityDetector(VadSettings settings, std::unique_ptr<SpeechProbabilitySource> source);

    // One frame of exactly VAD_FRAME_SAMPLES samples; the reports it caused, in order. On an error
    // of the source the frame is consumed without effect.
    qv::expected<std::vector<VadReport>, std::string> process_frame(std::span<const float> frame);

    // The audio of the speech in progress, from its reported start through the latest frame (empty
    // outside confirmed speech).
    std::vector<float> active_speech() const;

    const VadSettings& settings() const { return settings_; }

private:
    float frame_probability(std::span<const float> frame, std::string* error);
    std::uint64_t ms_to_samples(std::uint32_t ms) const {
        return static_cast<std::uint64_t>(ms) * settings_.sample_rate / 1000;
    }

    VadSettings settings_;
    std::unique_ptr<SpeechProbabilitySource> source_;
    std::vector<float> window_;  // audio not yet scored by the source
    float last_probability_ = 0.0f;

    std::uint64_t position_ = 0;  // samples seen through the last frame
    // Recent audio: samples [history_start_, position_).
    std::deque<float> history_;
    std::uint64_t history_start_ = 0;

    enum class Phase { Silence, Candidate, Speech };
    Phase phase_ = Phase::Silence;
    std::uint64_t onset_ = 0;            // first sample of the first speech frame of this run
    std::uint64_t reported_start_ = 0;   // onset minus the pre-speech pad, not before history
    std::uint64_t speech_samples_ = 0;   // speech frames since the onset, in samples
    std::uint64_t silence_start_ = 0;    // first sample of the current run of silent frames
    std::uint64_t silence_samples_ = 0;  // length of that run
};

}  // namespace qv::audio::vad
