/*
 * Re-buffers audio into scoring windows, runs a three-phase state machine on the resulting
 * probability and cuts finished speech out of a trimmed history. process_frame drives it: the
 * source scores first, and only then does the frame enter the history and move position_, so a
 * source error leaves phase and history as they were. Positions are absolute sample counts from
 * the first frame; subtracting history_start_ turns one into an index in history_. Frames must
 * come in order, one call at a time, since no member is locked.
 */
#include "audio/vad/voice_activity_detector.hpp"

#include <algorithm>

namespace qv::audio::vad {

VoiceActivityDetector::VoiceActivityDetector(VadSettings settings,
                                             std::unique_ptr<SpeechProbabilitySource> source)
    : settings_(settings), source_(std::move(source)) {
    window_.reserve(source_ ? source_->window_samples() + VAD_FRAME_SAMPLES : VAD_FRAME_SAMPLES);
}

float VoiceActivityDetector::frame_probability(std::span<const float> frame, std::string* error) {
    const std::size_t w = source_->window_samples();
    const std::size_t before = window_.size();
    window_.insert(window_.end(), frame.begin(), frame.end());
    std::size_t used = 0;
    // A frame that completes no window repeats the last score. With 512-sample windows, frame 1
    // (480 samples) gives the initial 0; frame 2 makes 960, scores one window and leaves 448. The
    // remainder shrinks by 32 a frame until frame 16 leaves none and frame 17 repeats a score
    // again.
    float p = last_probability_;
    while (window_.size() - used >= w) {
        auto r = source_->probability(std::span<const float>(window_.data() + used, w));
        if (!r) {
            // Nothing of this frame was scored: the next frame starts from the same audio.
            window_.resize(before);
            *error = r.error();
            return 0.0f;
        }
        p = *r;
        used += w;
    }
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(used));
    last_probability_ = p;
    return p;
}

qv::expected<std::vector<VadReport>, std::string> VoiceActivityDetector::process_frame(
    std::span<const float> frame) {
    if (frame.size() != VAD_FRAME_SAMPLES) {
        return qv::unexpected("frame of " + std::to_string(frame.size()) + " samples, expected " +
                              std::to_string(VAD_FRAME_SAMPLES));
    }
    std::string error;
    const float p = frame_probability(frame, &error);
    if (!error.empty()) return qv::unexpected(error);

    const std::uint64_t frame_start = position_;
    history_.insert(history_.end(), frame.begin(), frame.end());
    position_ += frame.size();

    const std::uint64_t min_speech = ms_to_samples(settings_.min_speech_ms);
    const std::uint64_t redemption = ms_to_samples(settings_.redemption_ms);
    const std::uint64_t pre_pad = ms_to_samples(settings_.pre_speech_pad_ms);
    const std::uint64_t post_pad = ms_to_samples(settings_.post_speech_pad_ms);
    // A score between the thresholds is neither: at the defaults, 0.4 adds no speech and neither
    // extends nor breaks a run of silence.
    const bool speech = p > settings_.positive_speech_threshold;
    const bool silence = p < settings_.negative_speech_threshold;

    std::vector<VadReport> reports;
    switch (phase_) {
        case Phase::Silence:
            if (speech) {
                phase_ = Phase::Candidate;
                onset_ = frame_start;
                speech_samples_ = 0;
                silence_samples_ = 0;
            }
            break;
        case Phase::Candidate:
        case Phase::Speech:
            if (speech) {
                silence_samples_ = 0;
            } else if (silence) {
                if (silence_samples_ == 0) silence_start_ = frame_start;
                silence_samples_ += frame.size();
            }
            break;
    }
    if (phase_ == Phase::Candidate) {
        // Speech adds up across short gaps, as silence does not reset it. The default 250 ms is
        // 4000 samples, reached by the ninth speech frame (9 × 480 = 4320).
        if (speech) speech_samples_ += frame.size();
        if (silence_samples_ >= redemption) {
            phase_ = Phase::Silence;  // too short to be speech: forgotten without a report
        } else if (speech_samples_ >= min_speech) {
            phase_ = Phase::Speech;
            reported_start_ = std::max(history_start_, onset_ > pre_pad ? onset_ - pre_pad : 0);
            reports.emplace_back(
                SpeechStart{static_cast<double>(reported_start_) * 1000.0 / settings_.sample_rate});
        }
    } else if (phase_ == Phase::Speech && silence_samples_ >= redemption) {
        // At the defaults the 17th silent frame (8160 samples against 8000) ends the speech, and
        // the end lies 6400 samples after the silence began. The min() keeps a pad longer than the
        // redemption time within audio already received.
        const std::uint64_t end = std::min(position_, silence_start_ + post_pad);
        SpeechEnd e;
        e.start_ms = static_cast<double>(reported_start_) * 1000.0 / settings_.sample_rate;
        e.end_ms = static_cast<double>(end) * 1000.0 / settings_.sample_rate;
        auto first = history_.begin() + static_cast<std::ptrdiff_t>(reported_start_ - history_start_);
        e.samples.assign(first, first + static_cast<std::ptrdiff_t>(end - reported_start_));
        reports.emplace_back(std::move(e));
        phase_ = Phase::Silence;
        silence_samples_ = 0;
    }

    // Keep what a later report can reach: the speech in progress, or the pre-speech pad.
    std::uint64_t keep_from;
    // Trimming follows the phase change, so the frame that ends speech already cuts the history
    // down to the pad, 4800 samples at the defaults.
    if (phase_ == Phase::Speech) {
        keep_from = reported_start_;
    } else if (phase_ == Phase::Candidate) {
        keep_from = onset_ > pre_pad ? onset_ - pre_pad : 0;
    } else {
        keep_from = position_ > pre_pad ? position_ - pre_pad : 0;
    }
    if (keep_from > history_start_) {
        const auto drop = std::min<std::uint64_t>(keep_from - history_start_, history_.size());
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        history_start_ += drop;
    }
    return reports;
}

std::vector<float> VoiceActivityDetector::active_speech() const {
    if (phase_ != Phase::Speech) return {};
    // During speech the trimming keeps everything from reported_start_ on, so this offset is not
    // negative.
    auto first = history_.begin() + static_cast<std::ptrdiff_t>(reported_start_ - history_start_);
    return std::vector<float>(first, history_.end());
}

}  // namespace qv::audio::vad
