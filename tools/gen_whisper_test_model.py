#!/usr/bin/env python3
"""Writes a small Whisper model in whisper.cpp's ggml file format, with random weights.

The file has everything the library's loader reads: the magic, the hyper-parameters of a
multilingual model (vocabulary of 51,865, so every special token exists), an 80 x 201 mel filter
bank, the vocabulary and every tensor under its loader name and shape. Weights are seeded random
values except where the decoder is steered: the token embeddings of a few scripted words and the
decoder's positional embeddings point the same ways, and every decoder block adds almost nothing,
so whatever the audio, a decoding emits the scripted words in order and then ends. This proves
nothing about recognition; it lets the library load, decode and return segments in tests.

The tests' model is narrow (--state, default 128) and has no encoder blocks (--encoder-layers,
default 0): the library still runs the encoder's two convolutions, the cross-attention keys and
values over the whole 30 s window and the beams' logits over the full vocabulary on every call, but
not the self-attention over 1,500 frames, so a call costs a small share of real time even on a busy
machine, as a real model's does.

--min-bytes makes the file at least that large, so it passes the engine's size rule for a catalogue
name: the text of one regular token that is never decoded (the last one) is lengthened. Widening
the model would make every call dearer; trailing bytes would not do either, as the loader reads
them as one more tensor and fails.

--shape NAME writes the published architecture of a catalogue model instead (its widths, heads,
encoder and decoder depths, mel bins and vocabulary; matrices in f16 as the catalogue's files are),
for benchmarks: the weights are random and steered as above, so a decoding costs what the real
model's encoder and decoder cost per token, and says the scripted words.
"""
import argparse
import os
import struct

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C
N_VOCAB = 51865  # multilingual
# name: (state width, heads, encoder layers, decoder layers, mel bins, vocabulary)
SHAPES = {
    "tiny": (384, 6, 4, 4, 80, 51865),
    "base": (512, 8, 6, 6, 80, 51865),
    "small": (768, 12, 12, 12, 80, 51865),
    "medium": (1024, 16, 24, 24, 80, 51865),
    "large-v3": (1280, 20, 32, 32, 128, 51866),
    "large-v3-turbo": (1280, 20, 32, 4, 128, 51866),
}
N_TEXT_TOKENS = 50257  # stored in the file; the loader adds the special tokens after them
TOKEN_EOT = 50257
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
# The prompt of a decoding without initial prompt is [SOT, language, task, no-timestamps]; the first
# new token is predicted at the last of these positions.
FIRST_PREDICTION = 3
# The regular token whose text --min-bytes lengthens: the last, far from the scripted ones.
PAD_TOKEN = N_TEXT_TOKENS - 1
DEFAULT_WORDS = [" quiet", " river", " river", " lantern", " morning"]


def mel_filters(n_mels=N_MELS):
    """A triangular mel filter bank over the 201 bins of a 400-point FFT at 16 kHz."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    bins = np.linspace(0, 8000, N_FFT)
    points = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(8000), n_mels + 2))
    out = np.zeros((n_mels, N_FFT), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        up = (bins - lo) / max(mid - lo, 1e-6)
        down = (hi - bins) / max(hi - mid, 1e-6)
        out[m] = np.maximum(0, np.minimum(up, down)) * (2.0 / max(hi - lo, 1e-6))
    return out


def token_text(i):
    """The text of regular token i: the 256 single bytes first, then made-up word pieces."""
    if i < 256:
        return bytes([i])
    n, s = i - 256, ""
    while True:
        s = chr(ord("a") + n % 26) + s
        n = n // 26 - 1
        if n < 0:
            break
    return (" z" + s).encode()


def unit(rng, d):
    v = rng.standard_normal(d)
    v -= v.mean()  # layer norm removes the mean; keep the direction intact
    return v / np.linalg.norm(v)


def build(state, layers, words, seed, heads=None, text_layers=None, n_mels=N_MELS, n_vocab=N_VOCAB):
    rng = np.random.default_rng(seed)
    heads = heads or state // 64
    text_layers = layers if text_layers is None else text_layers
    tensors = []

    def add(name, array):
        # Matrices and convolution kernels in half precision (the library's ftype 1), the rest in f32.
        half = name.endswith(".weight") and np.ndim(array) >= 2
        tensors.append((name, np.ascontiguousarray(array, dtype=np.float16 if half else np.float32)))

    def rand(*shape, scale=0.02):
        return rng.standard_normal(shape) * scale

    def block(prefix, cross):
        add(f"{prefix}.mlp_ln.weight", np.ones(state))
        add(f"{prefix}.mlp_ln.bias", np.zeros(state))
        add(f"{prefix}.mlp.0.weight", rand(4 * state, state))
        add(f"{prefix}.mlp.0.bias", np.zeros(4 * state))
        # The blocks' outputs are tiny, so the residual stream keeps what the embeddings put in it.
        add(f"{prefix}.mlp.2.weight", rand(state, 4 * state, scale=1e-4))
        add(f"{prefix}.mlp.2.bias", np.zeros(state))
        for attn in ["attn", "cross_attn"] if cross else ["attn"]:
            add(f"{prefix}.{attn}_ln.weight", np.ones(state))
            add(f"{prefix}.{attn}_ln.bias", np.zeros(state))
            add(f"{prefix}.{attn}.query.weight", rand(state, state))
            add(f"{prefix}.{attn}.query.bias", np.zeros(state))
            add(f"{prefix}.{attn}.key.weight", rand(state, state))
            add(f"{prefix}.{attn}.value.weight", rand(state, state))
            add(f"{prefix}.{attn}.value.bias", np.zeros(state))
            add(f"{prefix}.{attn}.out.weight", rand(state, state, scale=1e-4))
            add(f"{prefix}.{attn}.out.bias", np.zeros(state))

    add("encoder.positional_embedding", rand(N_AUDIO_CTX, state))
    add("encoder.conv1.weight", rand(state, n_mels, 3))
    add("encoder.conv1.bias", np.zeros((state, 1)))
    add("encoder.conv2.weight", rand(state, state, 3))
    add("encoder.conv2.bias", np.zeros((state, 1)))
    add("encoder.ln_post.weight", np.ones(state))
    add("encoder.ln_post.bias", np.zeros(state))
    for i in range(layers):
        block(f"encoder.blocks.{i}", cross=False)

    # Steering: token t's embedding is C * u_t; position p's is B * u_(token wanted after p), B > C,
    # so the next token's logit wins by far over the current token's and the random rest.
    vocab = [token_text(i) for i in range(N_TEXT_TOKENS)]
    ids = {}
    for w in words:
        if w.encode() not in ids:
            ids[w.encode()] = 256 + 600 + len(ids)  # in the made-up range, away from the byte tokens
            vocab[ids[w.encode()]] = w.encode()
    emb = rand(n_vocab, state, scale=0.01)
    pos = np.zeros((N_TEXT_CTX, state))
    dirs = {t: unit(rng, state) for t in list(ids.values()) + [TOKEN_EOT]}
    for t, d in dirs.items():
        emb[t] = 2.0 * d
    script = [ids[w.encode()] for w in words] + [TOKEN_EOT]
    for p in range(N_TEXT_CTX):
        k = p - FIRST_PREDICTION
        target = script[k] if 0 <= k < len(script) else TOKEN_EOT
        pos[p] = 6.0 * dirs[target]
    add("decoder.positional_embedding", pos)
    add("decoder.token_embedding.weight", emb)
    add("decoder.ln.weight", np.ones(state))
    add("decoder.ln.bias", np.zeros(state))
    for i in range(text_layers):
        block(f"decoder.blocks.{i}", cross=True)
    return heads, vocab, tensors


def write(path, state, layers, words, seed, heads=None, text_layers=None, n_mels=N_MELS, n_vocab=N_VOCAB,
          min_bytes=0):
    heads, vocab, tensors = build(state, layers, words, seed, heads, text_layers, n_mels, n_vocab)
    text_layers = layers if text_layers is None else text_layers
    size = write_file(path, state, layers, heads, text_layers, n_mels, n_vocab, vocab, tensors)
    if size < min_bytes:
        # The file grows by exactly the bytes the token's text gains.
        vocab[PAD_TOKEN] += b"z" * (min_bytes - size)
        size = write_file(path, state, layers, heads, text_layers, n_mels, n_vocab, vocab, tensors)
    return size


def write_file(path, state, layers, heads, text_layers, n_mels, n_vocab, vocab, tensors):
    size = 0
    with open(path, "wb") as f:
        def put(b):
            nonlocal size
            f.write(b)
            size += len(b)

        put(struct.pack("<I", GGML_FILE_MAGIC))
        put(struct.pack("<11i", n_vocab, N_AUDIO_CTX, state, heads, layers, N_TEXT_CTX, state, heads,
                        text_layers, n_mels, 1))
        put(struct.pack("<2i", n_mels, N_FFT))
        put(mel_filters(n_mels).tobytes())
        put(struct.pack("<i", len(vocab)))
        for t in vocab:
            put(struct.pack("<I", len(t)) + t)
        for name, a in tensors:
            dims = list(reversed(a.shape))  # ggml lists the innermost dimension first
            put(struct.pack("<3i", len(dims), len(name.encode()), 1 if a.dtype == np.float16 else 0))
            put(struct.pack(f"<{len(dims)}i", *dims))
            put(name.encode())
            put(a.tobytes())
    return size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--min-bytes", type=int, default=0, help="lengthen one unused token until the file is this large")
    ap.add_argument("--state", type=int, default=128, help="state width (a multiple of 64)")
    ap.add_argument("--layers", type=int, default=2, help="decoder blocks")
    ap.add_argument("--encoder-layers", type=int, default=0, help="encoder blocks")
    ap.add_argument("--seed", type=int, default=28)
    ap.add_argument("--word", action="append", help="a scripted word token (repeatable, in order)")
    ap.add_argument("--shape", choices=sorted(SHAPES), help="a catalogue model's published architecture")
    args = ap.parse_args()
    words = args.word or DEFAULT_WORDS
    if args.shape:
        state, heads, layers, text_layers, n_mels, n_vocab = SHAPES[args.shape]
        partial = args.out + ".part"
        write(partial, state, layers, words, args.seed, heads, text_layers, n_mels, n_vocab)
        os.replace(partial, args.out)
        return
    size = write(args.out, args.state, args.encoder_layers, words, args.seed, text_layers=args.layers,
                 min_bytes=args.min_bytes)
    if size < args.min_bytes:
        raise SystemExit(f"model of {size} bytes is below --min-bytes {args.min_bytes}")


if __name__ == "__main__":
    main()
