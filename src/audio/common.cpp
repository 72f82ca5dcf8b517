/*
 * Cuts an overlong speech segment into consecutive pieces, placing each cut by a search for the
 * quietest window around the target length. The loop carries only the start of the current piece,
 * and each cut becomes the next start, so samples are neither lost nor repeated.
 */
#include "audio/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/log.hpp"

namespace qv::audio::common {
namespace {

// Lengths are in samples at 16 kHz: the search moves a 100 ms window in steps of 10 ms.
constexpr std::size_t SEARCH_HALF_WIDTH = 48000;
constexpr std::size_t MIN_PIECE_BEFORE_WINDOW = 16000;
constexpr std::size_t WINDOW = 1600;
constexpr std::size_t HOP = 160;
constexpr std::size_t END_GUARD = 1600;
constexpr float SILENCE_RMS = 0.02f;
constexpr std::size_t EXTENSION = 16000;

// The caller must ensure that at + WINDOW does not pass the end of x.
float window_rms(const std::vector<float>& x, std::size_t at) {
    float sum = 0.0f;
    for (std::size_t k = at; k < at + WINDOW; ++k) sum += x[k] * x[k];
    return std::sqrt(sum / static_cast<float>(WINDOW));
}

}  // namespace

std::vector<vad::SpeechSegment> split_segment_at_silence(const vad::SpeechSegment& segment,
                                                         std::size_t max_samples) {
    const std::vector<float>& x = segment.samples;
    const std::size_t n = x.size();
    if (n <= max_samples) return {segment};

    const double per_sample = (segment.end_ms - segment.start_ms) / static_cast<double>(n);
    std::vector<vad::SpeechSegment> pieces;
    auto add = [&](std::size_t from, std::size_t to) {
        vad::SpeechSegment piece;
        piece.samples.assign(x.begin() + static_cast<std::ptrdiff_t>(from),
                             x.begin() + static_cast<std::ptrdiff_t>(to));
        piece.start_ms = segment.start_ms + per_sample * static_cast<double>(from);
        // The last piece takes the segment's end directly, so rounding in the interpolation cannot
        // shift it.
        piece.end_ms = to == n ? segment.end_ms : segment.start_ms + per_sample * static_cast<double>(to);
        piece.confidence = segment.confidence;
        piece.speech_end_ms = std::nullopt;
        piece.detected_at_ms = piece.end_ms;
        pieces.push_back(std::move(piece));
    };

    std::size_t b = 0;
    for (;;) {
        if (n - b <= max_samples) {
            add(b, n);
            return pieces;
        }
        const std::size_t t = b + max_samples;
        // For b = 0, max_samples = 400000 and n = 1000000, the search runs from 352000 to 448000.
        // Starting at least 16000 samples after b ensures that each cut moves forward and the loop
        // ends.
        const std::size_t lo =
            std::max(b + MIN_PIECE_BEFORE_WINDOW, t < SEARCH_HALF_WIDTH ? 0 : t - SEARCH_HALF_WIDTH);
        const std::size_t hi = std::min(n < END_GUARD ? 0 : n - END_GUARD, t + SEARCH_HALF_WIDTH);
        float best = std::numeric_limits<float>::max();
        std::size_t best_point = t;
        // If no window fits, best keeps its huge start value, so the cut falls into the branch
        // without silence, counted from t.
        if (lo + WINDOW <= hi) {
            for (std::size_t i = lo; i + WINDOW <= hi; i += HOP) {
                const float rms = window_rms(x, i);
                if (rms < best) {
                    best = rms;
                    best_point = i + WINDOW / 2;
                }
            }
        }
        std::size_t cut;
        if (best <= SILENCE_RMS) {
            cut = best_point;
            log::debug(LOG_TARGET, "Splitting at silence boundary: sample {} (RMS={:.4f})", cut, best);
        } else {
            // The extension may reach the end: with n = 410000 and a best point of 400000, the cut
            // is 410000 and this piece is the last.
            cut = std::min(n, best_point + EXTENSION);
            log::debug(LOG_TARGET,
                       "No silence found near target (best RMS={:.4f}), splitting with overlap at sample {}",
                       best, best_point);
        }
        add(b, cut);
        b = cut;
        if (b >= n) return pieces;
    }
}

}  // namespace qv::audio::common
