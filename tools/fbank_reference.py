#!/usr/bin/python3
"""A plain numpy reading of the embedding model's filter-bank features, for checking the helper's own.

Steps: samples times 32768; frames of 400 samples every 160 (only whole frames); per frame its mean
removed, pre-emphasis 0.97 (the first sample against itself), a Hamming window, zero padding to 512,
the power spectrum, 80 triangular mel filters (mel = 1127 ln(1 + f / 700)) between 20 Hz and 8 kHz over
the 256 bins below Nyquist, the natural log floored at the float32 epsilon; last, the mean over all
frames subtracted from every frame.

Run with Debian's python3 (python3-numpy):
    /usr/bin/python3 tools/fbank_reference.py OUTPUT_FILE
OUTPUT_FILE receives little-endian int32 sample count, int32 frame count, the float32 samples of a fixed
signal, then the float32 features [frames][80].
"""
import struct
import sys

import numpy as np

RATE = 16000
FRAME = 400
SHIFT = 160
FFT = 512
BINS = 80


def mel(hz):
    return 1127.0 * np.log(1.0 + hz / 700.0)


def mel_weights():
    low, high = mel(20.0), mel(RATE / 2)
    delta = (high - low) / (BINS + 1)
    freqs = np.arange(FFT // 2) * (RATE / FFT)
    m = mel(freqs)
    weights = np.zeros((BINS, FFT // 2))
    for b in range(BINS):
        left, center, right = low + b * delta, low + (b + 1) * delta, low + (b + 2) * delta
        up = (m - left) / (center - left)
        down = (right - m) / (right - center)
        weights[b] = np.maximum(0.0, np.minimum(up, down))
    return weights


def log_energies(samples):
    """[frames][80] before the mean over time is removed."""
    x = np.asarray(samples, dtype=np.float64) * 32768.0
    frames = 0 if len(x) < FRAME else 1 + (len(x) - FRAME) // SHIFT
    if frames == 0:
        return np.zeros((0, BINS))
    idx = np.arange(FRAME)[None, :] + SHIFT * np.arange(frames)[:, None]
    f = x[idx]
    f = f - f.mean(axis=1, keepdims=True)
    f = np.concatenate([f[:, :1] * (1 - 0.97), f[:, 1:] - 0.97 * f[:, :-1]], axis=1)
    f = f * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(FRAME) / (FRAME - 1)))
    power = np.abs(np.fft.rfft(f, n=FFT)) ** 2
    energies = power[:, : FFT // 2] @ mel_weights().T
    return np.log(np.maximum(energies, np.finfo(np.float32).eps))


def fbank(samples):
    logs = log_energies(samples)
    return logs - logs.mean(axis=0, keepdims=True)


def fixed_signal():
    """1.2 s: a rising chirp, a bursty 700 Hz tone and seeded noise, so every bin carries energy."""
    t = np.arange(int(1.2 * RATE)) / RATE
    chirp = 0.3 * np.sin(2 * np.pi * (100 * t + 2500 * t * t))
    burst = 0.2 * np.sin(2 * np.pi * 700 * t) * (np.fmod(t, 0.3) < 0.26)
    noise = 0.02 * np.random.default_rng(67).standard_normal(len(t))
    return (chirp + burst + noise).astype(np.float32)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fbank_reference.py OUTPUT_FILE")
    signal = fixed_signal()
    features = fbank(signal).astype(np.float32)
    with open(sys.argv[1], "wb") as out:
        out.write(struct.pack("<ii", len(signal), features.shape[0]))
        out.write(signal.astype("<f4").tobytes())
        out.write(features.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
