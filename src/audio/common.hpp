#pragma once
// What the whole-file batch jobs (import, re-transcription) share after speech detection: cutting a
// speech segment that is too long for one recognition call into consecutive pieces at quiet points.
#include <cstddef>
#include <vector>

#include "audio/vad/continuous_vad.hpp"

namespace qv::audio::common {

inline constexpr const char* LOG_TARGET = "app_lib::audio::common";
// The longest piece both batch jobs hand to an engine before splitting (25 s at 16 kHz).
inline constexpr std::size_t MAX_SEGMENT_SAMPLES = 400000;

// Pieces of `segment` (16 kHz) in time order that together hold every sample exactly once. A segment
// of at most `max_samples` comes back as one exact copy. Otherwise each cut lies in the middle of the
// quietest 100 ms (RMS at most 0.02) within 3 s of the piece start + `max_samples`, or, when no such
// stretch exists, 1 s past the best point found; so a piece may exceed `max_samples` (by at most
// 63,200 samples). Piece times are interpolated over the input's span; the last ends at its end.
// Pieces have the input's confidence, no speech end, and their end as the detection time.
std::vector<vad::SpeechSegment> split_segment_at_silence(const vad::SpeechSegment& segment,
                                                         std::size_t max_samples);

}  // namespace qv::audio::common
