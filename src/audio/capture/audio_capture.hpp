#pragma once
// AudioCapture: the stage between one capture stream and the live pipeline. For every device buffer
// (interleaved 32-bit float) it folds to mono, brings the audio to 48 kHz with a persistent sinc
// resampler fed in 512-sample blocks, hands the untreated block to the untranslated-voice route,
// cleans the microphone (80 Hz high-pass, loudness normalisation; system audio stays raw), stamps
// the block and delivers it as a capture AudioChunk through the recording state. Stream errors are
// classified into AudioError kinds and reported to the state's error budget.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_chunk.hpp"
#include "audio/recording_state.hpp"
#include "audio/transcription/audio_processing.hpp"
#include "platform/audio_host.hpp"

namespace qv::audio::capture {

inline constexpr std::uint32_t PIPELINE_RATE = 48000;
inline constexpr std::size_t RESAMPLER_BLOCK = 512;

// The untranslated-voice route of live translation, as capture sees it.
class OriginalAudioRoute {
public:
    virtual ~OriginalAudioRoute() = default;
    virtual bool enabled() const = 0;
    virtual std::uint64_t current_generation() const = 0;
    virtual void feed(std::uint64_t generation, DeviceType source, const std::vector<float>& block,
                      std::uint32_t sample_rate, bool isolated) = 0;
};

class AudioCapture {
public:
    // Never fails: a resampler or normaliser that cannot be created is logged and left out. `host`
    // (may be null) serves the device classification for the logs.
    static std::shared_ptr<AudioCapture> create(SharedDevice device, std::shared_ptr<RecordingState> state,
                                                std::uint32_t sample_rate, std::uint16_t channels,
                                                DeviceType source,
                                                std::optional<AudioSender> pipeline_sender = std::nullopt,
                                                platform::AudioHost* host = nullptr,
                                                std::shared_ptr<OriginalAudioRoute> route = nullptr);

    void process_audio_data(const float* samples, std::size_t len);
    void process_audio_data(const std::vector<float>& samples) {
        process_audio_data(samples.data(), samples.size());
    }
    void handle_stream_error(const std::string& error);

    bool resampling_needed() const { return resampling_needed_; }
    bool has_persistent_resampler() const { return resampler_.has_value(); }
    bool has_normalizer() const { return normalizer_.has_value(); }
    std::uint64_t route_generation() const { return route_generation_.load(); }

    // The error kind a stream error's text maps to.
    static AudioError classify_stream_error(const std::string& error, bool* known = nullptr);

private:
    AudioCapture() = default;

    SharedDevice device_;
    std::shared_ptr<RecordingState> state_;
    std::uint32_t sample_rate_ = PIPELINE_RATE;
    std::uint16_t channels_ = 1;
    DeviceType source_ = DeviceType::Microphone;
    bool resampling_needed_ = false;
    double ratio_ = 1.0;
    std::atomic<std::uint64_t> chunk_counter_{0};
    std::mutex input_lock_;  // guards input_buffer_; taken before resampler_lock_
    std::vector<float> input_buffer_;
    std::mutex resampler_lock_;  // guards resampler_
    std::optional<transcription::SincResampler> resampler_;
    std::mutex filter_lock_;  // guards high_pass_
    std::optional<transcription::HighPassFilter> high_pass_;
    std::mutex normalizer_lock_;  // guards normalizer_
    std::optional<transcription::LoudnessNormalizer> normalizer_;
    std::atomic<std::uint64_t> route_generation_{0};
    std::shared_ptr<OriginalAudioRoute> route_;
    std::optional<AudioSender> pipeline_sender_;  // kept; chunks always go through the state
};

}  // namespace qv::audio::capture
