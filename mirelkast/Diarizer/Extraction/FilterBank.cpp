/*
 * Turns 16 kHz samples into rows of log mel energies centred on zero in every mel bin. compute()
 * takes one frame at a time through mean removal, pre-emphasis, window, in-place FFT, power and
 * mel weights, reusing the same work buffers, and centres the columns once the last row is known.
 * The window, FFT and filter tables are built on first use and then only read, so calls share no
 * mutable state.
 */
#include "Diarizer/Extraction/FilterBank.hpp"

#include <cfloat>
#include <cmath>
#include <complex>

namespace mirelkast::FilterBank {

namespace {

// Must stay a power of two for the radix-2 FFT, and at least frameLength, or the end of each frame
// would be left out.
constexpr int fftSize = 512;
constexpr int spectrumBins = fftSize / 2;  // the Nyquist bin takes no part
constexpr double sampleRate = 16000;
constexpr double lowFrequency = 20;
constexpr double highFrequency = sampleRate / 2;
constexpr float preemphasis = 0.97f;
constexpr float sampleScale = 32768.0f;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

struct Tables {
    std::vector<float> window;                  // Hamming, frameLength
    std::vector<std::complex<float>> twiddles;  // fftSize / 2
    std::vector<int> reversed;                  // bit-reversed index of each position
    std::vector<int> firstBin;                  // per mel bin, its first spectrum bin
    std::vector<std::vector<float>> weights;    // per mel bin, weights from firstBin on

    Tables() {
        window.resize(frameLength);
        for (int i = 0; i < frameLength; ++i) {
            window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2 * M_PI * i / (frameLength - 1)));
        }
        twiddles.resize(fftSize / 2);
        for (int k = 0; k < fftSize / 2; ++k) {
            twiddles[k] = std::polar(1.0f, static_cast<float>(-2 * M_PI * k / fftSize));
        }
        reversed.resize(fftSize);
        int bits = 0;
        while ((1 << bits) < fftSize) ++bits;
        for (int i = 0; i < fftSize; ++i) {
            int r = 0;
            // Mirrors the 9 index bits: position 1 maps to 256, position 3 to 384.
            for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
            reversed[i] = r;
        }
        const double low = mel(lowFrequency);
        // Neighbouring filters overlap by half, so 80 filters need 82 evenly spaced edges, that is
        // 81 steps; the last right edge lands on highFrequency.
        const double delta = (mel(highFrequency) - low) / (melBins + 1);
        firstBin.resize(melBins);
        weights.resize(melBins);
        for (int m = 0; m < melBins; ++m) {
            const double left = low + m * delta, center = left + delta, right = center + delta;
            firstBin[m] = -1;
            for (int i = 0; i < spectrumBins; ++i) {
                const double x = mel(sampleRate / fftSize * i);
                // The edges are excluded, where the weight would be zero. Bins lie 31.25 Hz apart,
                // and mel() rises with frequency, so the bins of one filter are contiguous.
                if (!(x > left && x < right)) continue;
                const double w = x <= center ? (x - left) / (center - left) : (right - x) / (right - center);
                if (firstBin[m] < 0) firstBin[m] = i;
                weights[m].resize(static_cast<size_t>(i - firstBin[m]), 0.0f);
                weights[m].push_back(static_cast<float>(w));
            }
            // A filter that catches no bin keeps an empty weight list; its energy stays 0 and its
            // output is the log floor.
            if (firstBin[m] < 0) firstBin[m] = 0;
        }
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// In place, radix 2, decimation in time.
void fft(std::complex<float>* data, const Tables& t) {
    for (int i = 0; i < fftSize; ++i) {
        // Swapping only from the lower index exchanges each pair once; a second swap would undo
        // the first.
        if (i < t.reversed[i]) std::swap(data[i], data[t.reversed[i]]);
    }
    for (int size = 2; size <= fftSize; size *= 2) {
        const int half = size / 2, stride = fftSize / size;
        for (int start = 0; start < fftSize; start += size) {
            for (int k = 0; k < half; ++k) {
                // The stride picks this stage's roots from the one table: at size 2 it is 256, at
                // size 512 it is 1. The product is kept in `odd` because both outputs need it.
                const std::complex<float> odd = t.twiddles[k * stride] * data[start + k + half];
                data[start + k + half] = data[start + k] - odd;
                data[start + k] += odd;
            }
        }
    }
}

}  // namespace

int64_t frameCount(size_t samples) {
    if (samples < static_cast<size_t>(frameLength)) return 0;
    // The division drops a partial last frame: 160000 samples give 1 + 159600 / 160 = 998 frames.
    // The check above keeps the unsigned subtraction from wrapping.
    return 1 + static_cast<int64_t>((samples - frameLength) / frameShift);
}

std::vector<float> compute(const float* samples, size_t count) {
    const Tables& t = tables();
    const int64_t frames = frameCount(count);
    std::vector<float> out(static_cast<size_t>(frames) * melBins);
    std::vector<float> frame(frameLength);
    std::vector<std::complex<float>> spectrum(fftSize);
    std::vector<float> power(spectrumBins);
    for (int64_t f = 0; f < frames; ++f) {
        const float* x = samples + f * frameShift;
        float mean = 0;
        for (int i = 0; i < frameLength; ++i) {
            frame[i] = x[i] * sampleScale;
            mean += frame[i];
        }
        mean /= frameLength;
        for (int i = 0; i < frameLength; ++i) frame[i] -= mean;
        // Runs backwards so that frame[i - 1] still holds its unfiltered value.
        for (int i = frameLength - 1; i > 0; --i) frame[i] -= preemphasis * frame[i - 1];
        // The first sample has no predecessor and stands in for it, keeping 0.03 of its value.
        frame[0] -= preemphasis * frame[0];
        // Fills all 512 positions, 400 windowed samples and 112 zeros, which also clears the
        // previous frame's spectrum.
        for (int i = 0; i < fftSize; ++i) spectrum[i] = i < frameLength ? frame[i] * t.window[i] : 0.0f;
        fft(spectrum.data(), t);
        for (int i = 0; i < spectrumBins; ++i) power[i] = std::norm(spectrum[i]);
        float* row = out.data() + f * melBins;
        for (int m = 0; m < melBins; ++m) {
            float energy = 0;
            const auto& w = t.weights[m];
            for (size_t k = 0; k < w.size(); ++k) energy += w[k] * power[t.firstBin[m] + k];
            row[m] = std::log(std::max(energy, FLT_EPSILON));
        }
    }
    // Without frames there is no mean to divide out. A single frame is its own mean and comes out
    // as all zeros.
    if (frames > 0) {
        std::vector<double> mean(melBins, 0.0);
        for (int64_t f = 0; f < frames; ++f) {
            for (int m = 0; m < melBins; ++m) mean[m] += out[f * melBins + m];
        }
        for (int m = 0; m < melBins; ++m) mean[m] /= static_cast<double>(frames);
        for (int64_t f = 0; f < frames; ++f) {
            for (int m = 0; m < melBins; ++m) out[f * melBins + m] -= static_cast<float>(mean[m]);
        }
    }
    return out;
}

}  // namespace mirelkast::FilterBank
