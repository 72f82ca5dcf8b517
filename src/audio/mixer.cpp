/*
 * Keeps two sample queues in step and adds their windows into one signal. add_samples appends a
 * block and updates how long each source has been quiet, measured in samples of the other one;
 * that decides whether windows wait for both sources, and so whether a long queue makes the other
 * be padded or is itself trimmed. Callers then extract window pairs until none is left and pass
 * them to mix_window. The buffer has no lock of its own.
 */
#include "audio/mixer.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "util/log.hpp"

namespace qv::audio {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::buffered_mixer";
std::atomic<std::uint64_t> ADD_CALLS{0};  // all buffers together; drives the status line only

// Stops at the maximum, so a very long silence cannot wrap to a small run and make the source look
// active again.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}
}  // namespace

// At 48000 Hz a window is 2400 samples, a queue 19200 and the inactivity threshold 96000. The
// queue size is computed from window_size_, which must therefore stay declared before it.
AudioMixerRingBuffer::AudioMixerRingBuffer(std::uint32_t sample_rate)
    : window_size_(static_cast<std::size_t>(static_cast<float>(sample_rate) * 50.0f / 1000.0f)),
      max_buffer_size_(window_size_ * 8),
      inactivity_threshold_(static_cast<std::uint64_t>(sample_rate) * 2) {
    qv::log::info(TARGET, "🔊 Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)", 50,
                  window_size_, 400, max_buffer_size_);
}

void AudioMixerRingBuffer::add_samples(DeviceType source, std::vector<float> samples) {
    const auto calls = ADD_CALLS.fetch_add(1) + 1;
    if (calls % 200 == 0) {
        qv::log::debug(TARGET, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.size(),
                       sys_.size(), max_buffer_size_);
    }
    // Read before the runs change, because this very block may take the other source's run to the
    // threshold and end the wait.
    const bool waited_for_both = waits_for_both();
    const std::uint64_t n = samples.size();
    // An empty block changes neither run. Silence here means no samples delivered; a block of
    // zeros counts as delivery.
    if (n > 0) {
        if (source == DeviceType::System) {
            sys_seen_ = true;
            mic_silence_run_ = saturating_add(mic_silence_run_, n);
            sys_silence_run_ = 0;
        } else {
            mic_seen_ = true;
            mic_silence_run_ = 0;
            sys_silence_run_ = saturating_add(sys_silence_run_, n);
        }
    }
    auto& q = source == DeviceType::System ? sys_ : mic_;
    q.insert(q.end(), samples.begin(), samples.end());
    if (waited_for_both || waits_for_both()) {
        // Windows wait for both sources (before this block or after it). A source that falls a whole
        // queue behind the other is not waited for beyond that: its side of the lag is filled with
        // silence, so the windows of the source that delivers go out whole rather than its oldest
        // samples being dropped. Samples of the late source that still come follow the silence.
        fill_lag(mic_, sys_);
        // At most one of the two calls pads, since only one queue can be the longer.
        fill_lag(sys_, mic_);
        return;
    }
    if (mic_.size() > max_buffer_size_) {
        qv::log::warn(TARGET,
                      "⚠️ Microphone buffer overflow: {} > {} samples, dropping oldest {} samples",
                      mic_.size(), max_buffer_size_, mic_.size() - max_buffer_size_);
    }
    if (sys_.size() > max_buffer_size_) {
        qv::log::error(TARGET,
                       "🔴 SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES "
                       "DISTORTION!",
                       sys_.size(), max_buffer_size_, sys_.size() - max_buffer_size_);
    }
    // Erases from the front, so the newest samples survive.
    for (auto* qq : {&mic_, &sys_}) {
        if (qq->size() > max_buffer_size_)
            qq->erase(qq->begin(), qq->begin() + static_cast<std::ptrdiff_t>(qq->size() - max_buffer_size_));
    }
}

// With a queue size of 19200, 22000 samples against 1000 add 1800 zeros, leaving the late queue at
// 2800. The condition also keeps the unsigned subtraction from wrapping.
void AudioMixerRingBuffer::fill_lag(std::deque<float>& late, const std::deque<float>& ahead) const {
    if (ahead.size() > late.size() + max_buffer_size_)
        late.insert(late.end(), ahead.size() - late.size() - max_buffer_size_, 0.0f);
}

bool AudioMixerRingBuffer::can_extract_window() const {
    const std::size_t w = window_size_;
    if (!sys_seen_) return mic_active() && mic_.size() >= w;
    // Without an active microphone the system source decides alone; the next line is the reverse
    // case.
    if (!mic_active()) return sys_active() && sys_.size() >= w;
    if (!sys_active()) return mic_.size() >= w;
    return mic_.size() >= w && sys_.size() >= w;
}

// Takes what is there and fills up with zeros, so a leftover shorter than a window is used up
// rather than kept.
std::vector<float> AudioMixerRingBuffer::take_window(std::deque<float>& q, std::size_t w) {
    std::vector<float> out;
    out.reserve(w);
    const std::size_t k = std::min(w, q.size());
    out.insert(out.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
    out.resize(w, 0.0f);
    return out;
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> AudioMixerRingBuffer::extract_window() {
    // Refusing leaves both queues untouched; otherwise both are consumed together, which keeps the
    // sources aligned.
    if (!can_extract_window()) return std::nullopt;
    auto mic = take_window(mic_, window_size_);
    auto sys = take_window(sys_, window_size_);
    return std::make_pair(std::move(mic), std::move(sys));
}

std::vector<float> ProfessionalAudioMixer::mix_window(const std::vector<float>& mic,
                                                      const std::vector<float>& sys) {
    const std::size_t n = std::max(mic.size(), sys.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float s = (i < mic.size() ? mic[i] : 0.0f) + (i < sys.size() ? sys[i] : 0.0f);
        // 0.7 + 0.5 gives 1.2 and is stored as 1.0.
        out[i] = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);  // a NaN sum passes unchanged
    }
    return out;
}

}  // namespace qv::audio
