#!/usr/bin/python3
"""Writes random-weight Parakeet TDT 0.6B graphs of the published architecture, for benchmarks only.

The three graphs and the vocabulary the engine loads, with its tensor names, in the catalogue's
int8 form (linear layers, the prediction network's LSTM and embedding as int8 with dynamic
quantisation of the activations; convolutions, norms and the feature graph in f32):

- nemo128.onnx: pre-emphasis 0.97, a 512-point STFT with a 400-sample Hann window over 10 ms hops
  (centred, reflect padding), power, 128 mel bands, log and per-band normalisation over time.
  "waveforms" [B, N], "waveforms_lens" [B] -> "features" [B, 128, N / 160 + 1], "features_lens" [B].
- encoder-model.int8.onnx: the FastConformer: 8x depthwise-striding subsampling (three 3x3 stride-2
  convolutions of 256 channels, the last two depthwise + pointwise, then 4096 -> 1024), 24 blocks of
  width 1024 (two half-step feed-forward modules of 4096 with Swish, 8-head self-attention with
  relative positions, a convolution module with a 9-tap depthwise convolution and GLU), layer norm.
  "audio_signal" [B, 128, T], "length" [B] -> "outputs" [B, 1024, ceil(T / 8)], "encoded_lengths" [B].
- decoder_joint-model.int8.onnx: the TDT decoder-joint: a 640-wide embedding of the previous token,
  two LSTM layers of 640, the joint (1024 -> 640 and 640 -> 640, ReLU, 640 -> vocabulary + 5 durations).

--vocab 8192 is v3's, 1024 v2's (blank is one more). The weights are random: the output means nothing,
only the cost of computing it does. The joint's output bias makes blank and a duration of 2 frames
likely, so decoding runs about as many decoder calls per second of audio as on real speech.

--pad-to ENCODER DECODER NEMO VOCAB writes each file at an exact byte size (the catalogue's, so the
program itself accepts the folder as the catalogue model): the graphs end in an unknown protobuf field
that the runtime skips, the vocabulary in a comment line; the tokens lose their word marks and the
relative-position table ends at --max-positions (default 5000) so that everything fits.

    /usr/bin/python3 tools/make_parakeet_sized_models.py OUTPUT_DIR [--vocab 8192]
        [--pad-to ENCODER DECODER NEMO VOCAB --max-positions 4800]
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
D_MODEL, HEADS, LAYERS, FF, KERNEL = 1024, 8, 24, 4096, 9
SUB_CH, MELS, N_FFT, WIN, HOP = 256, 128, 512, 400, 160
PRED, PRED_LAYERS, DURATIONS = 640, 2, 5
MAX_POS = 5000
PAD_TO = {}  # file name -> exact size (--pad-to)
UNKNOWN_FIELD = 1000  # a ModelProto field number the runtime does not know and skips
RNG = np.random.default_rng(600)


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def init(self, array, prefix="c"):
        n = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def f32(self, shape, scale):
        return self.init((RNG.standard_normal(shape, dtype=np.float32) * scale).astype(np.float32), "w")

    def i64(self, values):
        return self.init(np.array(values, dtype=np.int64))

    def op(self, kind, inputs, outputs=1, domain=None, **attrs):
        outs = [self.name(kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, outs, domain=domain, **attrs))
        return outs[0] if outputs == 1 else outs

    def named(self, kind, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(kind, inputs, outputs, **attrs))

    def linear(self, x, n_in, n_out, bias=True):
        """x [..., n_in] -> [..., n_out] through an int8 weight, as dynamic quantisation writes it."""
        w = self.init(RNG.integers(-127, 128, size=(n_in, n_out), dtype=np.int8), "wq")
        w_scale = np.float32(1.0 / (127.0 * np.sqrt(n_in)) * 2.0)
        xq, xs, xz = self.op("DynamicQuantizeLinear", [x], outputs=3)
        acc = self.op("MatMulInteger", [xq, w, xz])
        y = self.op("Mul", [self.op("Cast", [acc], to=TensorProto.FLOAT), self.op("Mul", [xs, self.init(w_scale)])])
        if bias:
            y = self.op("Add", [y, self.init(np.zeros(n_out, dtype=np.float32))])
        return y

    def layer_norm(self, x, width):
        return self.op("LayerNormalization", [x, self.init(np.ones(width, dtype=np.float32)),
                                              self.init(np.zeros(width, dtype=np.float32))], axis=-1, epsilon=1e-5)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])


def model(g, name, inputs, outputs, path):
    graph = helper.make_graph(g.nodes, name, inputs, outputs, g.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid("com.microsoft", 1)],
                          producer_name="quorvantelix-sized-models")
    m.ir_version = 8
    partial = path + ".part"
    data = m.SerializeToString()
    with open(partial, "wb") as f:
        f.write(data)
        pad_to = PAD_TO.get(os.path.basename(path))
        if pad_to is not None:
            tag = varint((UNKNOWN_FIELD << 3) | 2)
            room = pad_to - len(data) - len(tag)
            length = next((room - n for n in range(1, 11) if len(varint(room - n)) == n), -1)
            if length < 0:
                sys.exit(f"{path}: cannot pad {len(data)} bytes to {pad_to}")
            f.write(tag)
            f.write(varint(length))
            f.truncate(pad_to)  # the field's zero bytes
    os.replace(partial, path)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def mel_bank():
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    bins = np.linspace(0, 8000, N_FFT // 2 + 1)
    pts = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(8000), MELS + 2))
    bank = np.zeros((MELS, N_FFT // 2 + 1), dtype=np.float32)
    for m in range(MELS):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        bank[m] = np.maximum(0, np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid))) * 2 / (hi - lo)
    return bank


def features(path):
    g = Graph()
    x = "waveforms"
    # Pre-emphasis: y[t] = x[t] - 0.97 x[t - 1], the first sample kept.
    first = g.op("Slice", [x, g.i64([0]), g.i64([1]), g.i64([1])])
    cur = g.op("Slice", [x, g.i64([1]), g.i64([2**62]), g.i64([1])])
    prev = g.op("Slice", [x, g.i64([0]), g.i64([-1]), g.i64([1])])
    emph = g.op("Concat", [first, g.op("Sub", [cur, g.op("Mul", [prev, g.init(np.float32(0.97))])])], axis=1)
    padded = g.op("Pad", [emph, g.i64([0, N_FFT // 2, 0, N_FFT // 2])], mode="reflect")
    signal = g.op("Unsqueeze", [padded, g.i64([2])])
    window = np.zeros(N_FFT, dtype=np.float32)
    start = (N_FFT - WIN) // 2
    window[start:start + WIN] = np.hanning(WIN + 1)[:-1]
    spec = g.op("STFT", [signal, g.i64(HOP), g.init(window), g.i64(N_FFT)], onesided=1)  # [B, F, 257, 2]
    power = g.op("ReduceSum", [g.op("Mul", [spec, spec]), g.i64([3])], keepdims=0)  # [B, F, 257]
    mel = g.op("MatMul", [power, g.init(mel_bank().T.copy())])  # [B, F, 128]
    logmel = g.op("Log", [g.op("Add", [mel, g.init(np.float32(2.0**-24))])])
    mean = g.op("ReduceMean", [logmel], axes=[1])
    centred = g.op("Sub", [logmel, mean])
    std = g.op("Sqrt", [g.op("ReduceMean", [g.op("Mul", [centred, centred])], axes=[1])])
    norm = g.op("Div", [centred, g.op("Add", [std, g.init(np.float32(1e-5))])])
    g.named("Transpose", [norm], ["features"], perm=[0, 2, 1])
    g.named("Add", [g.op("Div", ["waveforms_lens", g.i64(HOP)]), g.i64(1)], ["features_lens"])
    model(g, "nemo128",
          [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
           helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"])],
          [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", MELS, "frames"]),
           helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"])], path)


def positions():
    """Relative position encodings for offsets MAX_POS - 1 .. -(MAX_POS - 1)."""
    pos = np.arange(MAX_POS - 1, -MAX_POS, -1, dtype=np.float32)[:, None]
    div = np.exp(np.arange(0, D_MODEL, 2, dtype=np.float32) * -(np.log(10000.0) / D_MODEL))
    pe = np.zeros((2 * MAX_POS - 1, D_MODEL), dtype=np.float32)
    pe[:, 0::2] = np.sin(pos * div)
    pe[:, 1::2] = np.cos(pos * div)
    return pe


def attention(g, x, pos_table, t_dim):
    head = D_MODEL // HEADS
    q, k, v = (g.linear(x, D_MODEL, D_MODEL) for _ in range(3))
    split = g.i64([0, -1, HEADS, head])

    def heads(t):
        return g.op("Transpose", [g.op("Reshape", [t, split])], perm=[0, 2, 1, 3])  # [B, H, T, d]

    qh, kh, vh = heads(q), heads(k), heads(v)
    # The 2T - 1 encodings around offset 0, projected.
    two_t1 = g.op("Sub", [g.op("Mul", [t_dim, g.i64([2])]), g.i64([1])])
    start = g.op("Sub", [g.i64([MAX_POS]), t_dim])
    pos = g.op("Slice", [pos_table, start, g.op("Add", [start, two_t1]), g.i64([0])])  # [2T-1, D]
    p = g.linear(g.op("Unsqueeze", [pos, g.i64([0])]), D_MODEL, D_MODEL, bias=False)
    ph = heads(p)  # [1, H, 2T-1, d]
    u = g.f32((HEADS, 1, head), 0.02)
    vb = g.f32((HEADS, 1, head), 0.02)
    ac = g.op("MatMul", [g.op("Add", [qh, u]), g.op("Transpose", [kh], perm=[0, 1, 3, 2])])  # [B, H, T, T]
    bd = g.op("MatMul", [g.op("Add", [qh, vb]), g.op("Transpose", [ph], perm=[0, 1, 3, 2])])  # [B, H, T, 2T-1]
    # Relative shift: pad one zero column, view as [2T, T], drop the first row, view as [T, 2T-1].
    bd = g.op("Pad", [bd, g.i64([0, 0, 0, 1, 0, 0, 0, 0])])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.i64([0, 0, -1]), t_dim], axis=0)])
    bd = g.op("Slice", [bd, g.i64([1]), g.i64([2**62]), g.i64([2])])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.i64([0, 0]), t_dim, two_t1], axis=0)])
    bd = g.op("Slice", [bd, g.i64([0]), t_dim, g.i64([3])])
    scores = g.op("Div", [g.op("Add", [ac, bd]), g.init(np.float32(np.sqrt(head)))])
    ctx = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), vh])
    ctx = g.op("Reshape", [g.op("Transpose", [ctx], perm=[0, 2, 1, 3]), g.i64([0, -1, D_MODEL])])
    return g.linear(ctx, D_MODEL, D_MODEL)


def conv_module(g, x):
    y = g.linear(x, D_MODEL, 2 * D_MODEL)
    a, b = g.op("Split", [y], outputs=2, axis=-1)
    y = g.op("Transpose", [g.op("Mul", [a, g.op("Sigmoid", [b])])], perm=[0, 2, 1])  # [B, D, T]
    y = g.op("Conv", [y, g.f32((D_MODEL, 1, KERNEL), 0.3), g.init(np.zeros(D_MODEL, dtype=np.float32))],
             group=D_MODEL, kernel_shape=[KERNEL], pads=[KERNEL // 2, KERNEL // 2])  # batch norm folded in
    y = g.op("Transpose", [g.swish(y)], perm=[0, 2, 1])
    return g.linear(y, D_MODEL, D_MODEL)


def feed_forward(g, x):
    return g.linear(g.swish(g.linear(g.layer_norm(x, D_MODEL), D_MODEL, FF)), FF, D_MODEL)


def encoder(path):
    g = Graph()
    x = g.op("Unsqueeze", [g.op("Transpose", ["audio_signal"], perm=[0, 2, 1]), g.i64([1])])  # [B, 1, T, 128]

    def conv(x, cin, cout, k, stride, group=1):
        return g.op("Conv", [x, g.f32((cout, cin // group, k, k), np.sqrt(2.0 / (cin // group * k * k))),
                             g.init(np.zeros(cout, dtype=np.float32))],
                    kernel_shape=[k, k], strides=[stride, stride], pads=[1, 1, 1, 1] if k == 3 else [0, 0, 0, 0],
                    group=group)

    x = g.op("Relu", [conv(x, 1, SUB_CH, 3, 2)])
    for _ in range(2):
        x = g.op("Relu", [conv(conv(x, SUB_CH, SUB_CH, 3, 2, group=SUB_CH), SUB_CH, SUB_CH, 1, 1)])
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), g.i64([0, 0, SUB_CH * MELS // 8])])
    x = g.linear(x, SUB_CH * MELS // 8, D_MODEL)  # [B, T/8, 1024]
    t_dim = g.op("Slice", [g.op("Shape", [x]), g.i64([1]), g.i64([2]), g.i64([0])])
    pos_table = g.init(positions(), "pos_emb")
    half = g.init(np.float32(0.5))
    for _ in range(LAYERS):
        x = g.op("Add", [x, g.op("Mul", [feed_forward(g, x), half])])
        x = g.op("Add", [x, attention(g, g.layer_norm(x, D_MODEL), pos_table, t_dim)])
        x = g.op("Add", [x, conv_module(g, g.layer_norm(x, D_MODEL))])
        x = g.op("Add", [x, g.op("Mul", [feed_forward(g, x), half])])
        x = g.layer_norm(x, D_MODEL)
    g.named("Transpose", [x], ["outputs"], perm=[0, 2, 1])
    n = "length"
    for _ in range(3):  # each stride-2 convolution: floor((n - 1) / 2) + 1
        n = g.op("Add", [g.op("Div", [g.op("Sub", [n, g.i64(1)]), g.i64(2)]), g.i64(1)])
    g.named("Identity", [n], ["encoded_lengths"])
    model(g, "encoder",
          [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", MELS, "frames"]),
           helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
          [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", D_MODEL, "enc_frames"]),
           helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])], path)


def decoder_joint(path, vocab):
    g = Graph()
    classes = vocab + 1 + DURATIONS
    table = g.init(RNG.integers(-127, 128, size=(vocab + 1, PRED), dtype=np.int8), "embed")
    ids = g.op("Cast", ["targets"], to=TensorProto.INT64)
    emb = g.op("DequantizeLinear", [g.op("Gather", [table, ids]), g.init(np.float32(0.01)), g.init(np.int8(0))])
    x = g.op("Transpose", [emb], perm=[1, 0, 2])  # [1, B, 640]
    hs, cs = [], []
    for layer in range(PRED_LAYERS):
        h0 = g.op("Slice", ["input_states_1", g.i64([layer]), g.i64([layer + 1]), g.i64([0])])
        c0 = g.op("Slice", ["input_states_2", g.i64([layer]), g.i64([layer + 1]), g.i64([0])])
        w = g.init(RNG.integers(-127, 128, size=(1, PRED, 4 * PRED), dtype=np.int8))
        r = g.init(RNG.integers(-127, 128, size=(1, PRED, 4 * PRED), dtype=np.int8))
        scale = g.init(np.full(1, 1.0 / (127 * np.sqrt(PRED)), dtype=np.float32))
        zero = g.init(np.zeros(1, dtype=np.int8))
        y, h, c = g.op("DynamicQuantizeLSTM",
                       [x, w, r, g.init(np.zeros((1, 8 * PRED), dtype=np.float32)), "", h0, c0, "", scale, zero,
                        scale, zero], outputs=3, domain="com.microsoft", hidden_size=PRED)
        x = g.op("Squeeze", [y, g.i64([1])])  # [1, B, 640]
        hs.append(h)
        cs.append(c)
    g.named("Concat", hs, ["output_states_1"], axis=0)
    g.named("Concat", cs, ["output_states_2"], axis=0)
    pred = g.linear(g.op("Transpose", [x], perm=[1, 0, 2]), PRED, PRED)  # [B, 1, 640]
    enc = g.linear(g.op("Transpose", ["encoder_outputs"], perm=[0, 2, 1]), D_MODEL, PRED)  # [B, 1, 640]
    joint = g.op("Relu", [g.op("Add", [enc, pred])])
    logits = g.linear(joint, PRED, classes, bias=False)
    bias = np.zeros(classes, dtype=np.float32)
    bias[vocab] = 2.0  # blank
    bias[vocab + 1 + 2] = 3.0  # a duration of 2 frames
    logits = g.op("Add", [logits, g.init(bias)])
    g.named("Unsqueeze", [logits, g.i64([2])], ["outputs"])
    model(g, "decoder_joint",
          [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", D_MODEL, 1]),
           helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", 1]),
           helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
           helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [PRED_LAYERS, "batch", PRED]),
           helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [PRED_LAYERS, "batch", PRED])],
          [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 1, 1, classes]),
           helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [PRED_LAYERS, "batch", PRED]),
           helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [PRED_LAYERS, "batch", PRED])],
          path)


def main():
    global MAX_POS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("--vocab", type=int, default=8192, help="text tokens (blank is one more)")
    p.add_argument("--pad-to", nargs=4, type=int, metavar=("ENCODER", "DECODER", "NEMO", "VOCAB"))
    p.add_argument("--max-positions", type=int, default=MAX_POS)
    a = p.parse_args()
    MAX_POS = a.max_positions
    os.makedirs(a.out, exist_ok=True)
    mark = "\u2581"
    if a.pad_to:
        PAD_TO.update(zip(["encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx"], a.pad_to))
        mark = ""
    text = "".join(f"{mark}w{i} {i}\n" for i in range(a.vocab)) + f"<blk> {a.vocab}\n"
    data = text.encode("utf-8")
    if a.pad_to:
        room = a.pad_to[3] - len(data)
        if room < 2:
            sys.exit(f"vocabulary of {len(data)} bytes does not fit in {a.pad_to[3]}")
        data += b"#" * (room - 1) + b"\n"  # a line of one piece, which the reader skips
    with open(os.path.join(a.out, "vocab.txt"), "wb") as f:
        f.write(data)
    features(os.path.join(a.out, "nemo128.onnx"))
    decoder_joint(os.path.join(a.out, "decoder_joint-model.int8.onnx"), a.vocab)
    encoder(os.path.join(a.out, "encoder-model.int8.onnx"))


if __name__ == "__main__":
    main()
