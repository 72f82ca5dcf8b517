#pragma once
// The two-source mix of the recording file. AudioMixerRingBuffer queues each source's 48 kHz capture
// samples and hands out aligned 50 ms window pairs as soon as the delivering sources have a full
// window; a source that never delivered, or stayed silent for two seconds of the other source's audio,
// is not waited for and contributes zeros, and one that falls eight windows behind the other has that
// lag filled with zeros, so the delivering source is never dropped while it waits. A queue holds at
// most eight windows, or nine while the other source lags. ProfessionalAudioMixer adds a pair with a
// hard clip.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "audio/audio_chunk.hpp"

namespace qv::audio {

class AudioMixerRingBuffer {
public:
    explicit AudioMixerRingBuffer(std::uint32_t sample_rate);

    void add_samples(DeviceType source, std::vector<float> samples);
    bool can_extract_window() const;
    // (microphone window, system window), each exactly window_size() samples.
    std::optional<std::pair<std::vector<float>, std::vector<float>>> extract_window();

    std::size_t window_size() const { return window_size_; }
    std::size_t max_buffer_size() const { return max_buffer_size_; }
    std::size_t mic_len() const { return mic_.size(); }
    std::size_t sys_len() const { return sys_.size(); }
    bool mic_active() const { return mic_seen_ && mic_silence_run_ < inactivity_threshold_; }
    bool sys_active() const { return sys_seen_ && sys_silence_run_ < inactivity_threshold_; }
    // A window needs a full window of each source.
    bool waits_for_both() const { return sys_seen_ && mic_active() && sys_active(); }

private:
    static std::vector<float> take_window(std::deque<float>& q, std::size_t w);
    // Pads `late` with zeros until `ahead` leads it by at most one full queue.
    void fill_lag(std::deque<float>& late, const std::deque<float>& ahead) const;

    std::deque<float> mic_;
    std::deque<float> sys_;
    std::size_t window_size_;
    std::size_t max_buffer_size_;
    std::uint64_t mic_silence_run_ = 0;  // system samples since the last non-empty microphone block
    std::uint64_t sys_silence_run_ = 0;  // microphone samples since the last non-empty system block
    std::uint64_t inactivity_threshold_;
    bool mic_seen_ = false;
    bool sys_seen_ = false;
};

struct ProfessionalAudioMixer {
    // Sample-wise sum over the longer length (missing samples count as 0), hard-clipped to -1..1.
    static std::vector<float> mix_window(const std::vector<float>& mic, const std::vector<float>& sys);
};

}  // namespace qv::audio
