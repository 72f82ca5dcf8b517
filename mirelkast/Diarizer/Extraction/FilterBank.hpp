#pragma once
// The speaker-embedding model's input: 80-bin log mel filter-bank frames of 16 kHz audio, computed as
// the embedding network was trained on them. Samples are scaled to the 16-bit range; frames of 25 ms
// every 10 ms, only those that fit whole; per frame its mean removed, pre-emphasis 0.97, a Hamming
// window, a 512-point power spectrum, 80 triangular mel filters from 20 Hz to 8 kHz and the natural
// log (floored at the float epsilon); no dither. Last, the mean over all frames is subtracted from
// every frame.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirelkast::FilterBank {

inline constexpr int melBins = 80;
inline constexpr int frameLength = 400;
inline constexpr int frameShift = 160;

// Whole frames in `samples` samples: 0 below one frame length.
int64_t frameCount(size_t samples);

// [frames][80], row-major.
std::vector<float> compute(const float* samples, size_t count);

}  // namespace mirelkast::FilterBank
