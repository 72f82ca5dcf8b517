#!/usr/bin/python3
"""Writes random-weight graphs of the published diarizer models' sizes, for benchmarks only.

- pyannote_segmentation.onnx: the segmentation network's layers: a 251-tap convolution of 80 filters
  with stride 10, then two 5-tap convolutions of 60, each with absolute value or leaky ReLU, max pooling
  by 3 and instance normalisation; four bidirectional LSTM layers of 128; linear layers of 128 and 128;
  7 classes as log-probabilities. "input_values" [batch, 1, 160000] -> "logits" [batch, 589, 7].
- wespeaker_v2.onnx: a ResNet34 over 80-bin features (32, 64, 128, 256 channels in 3, 4, 6, 3 basic
  blocks), statistics pooling (mean and standard deviation over time) and a 256-value projection.
  "feats" [batch, frames, 80] -> "embs" [batch, 256].

The weights are random: the output means nothing, only the cost of computing it does.

    /usr/bin/python3 tools/make_diarizer_sized_models.py OUTPUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
RNG = np.random.default_rng(6767)


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def weight(self, shape, scale=None):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else shape[0]
        w = RNG.standard_normal(shape).astype(np.float32) * (scale or np.sqrt(2.0 / max(fan_in, 1)))
        n = self.name("w")
        self.inits.append(numpy_helper.from_array(w, n))
        return n

    def const(self, value, dtype=np.float32):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), n))
        return n

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out


def segmentation():
    g = Graph()
    x = "input_values"
    for i, (cin, cout, k, stride) in enumerate([(1, 80, 251, 10), (80, 60, 5, 1), (60, 60, 5, 1)]):
        x = g.op("Conv", [x, g.weight((cout, cin, k)), g.weight((cout,), 0.01)], kernel_shape=[k], strides=[stride])
        x = g.op("Abs", [x]) if i == 0 else x
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = g.op("InstanceNormalization", [x, g.const(np.ones(cout)), g.const(np.zeros(cout))])
        x = g.op("LeakyRelu", [x])
    x = g.op("Transpose", [x], perm=[2, 0, 1])  # [T, B, 60]
    size = 60
    for _ in range(4):
        hidden = 128
        y = g.op("LSTM", [x, g.weight((2, 4 * hidden, size), 0.05), g.weight((2, 4 * hidden, hidden), 0.05),
                          g.weight((2, 8 * hidden), 0.01)], hidden_size=hidden, direction="bidirectional")
        y = g.op("Transpose", [y], perm=[0, 2, 1, 3])  # [T, B, 2, H]
        x = g.op("Reshape", [y, g.const([0, 0, 2 * hidden], np.int64)])
        size = 2 * hidden
    x = g.op("Transpose", [x], perm=[1, 0, 2])  # [B, T, 256]
    for cin, cout in [(256, 128), (128, 128)]:
        x = g.op("LeakyRelu", [g.op("Add", [g.op("MatMul", [x, g.weight((cin, cout))]), g.weight((cout,), 0.01)])])
    x = g.op("Add", [g.op("MatMul", [x, g.weight((128, 7))]), g.weight((7,), 0.01)])
    g.nodes.append(helper.make_node("LogSoftmax", [x], ["logits"], axis=-1))
    return g, [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch", 1, 160000])], \
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 589, 7])]


def embedding():
    g = Graph()

    def conv(x, cin, cout, stride, k=3):
        return g.op("Conv", [x, g.weight((cout, cin, k, k)), g.weight((cout,), 0.01)], kernel_shape=[k, k],
                    strides=[stride, stride], pads=[k // 2] * 4)

    x = g.op("Transpose", ["feats"], perm=[0, 2, 1])  # [B, 80, T]
    x = g.op("Unsqueeze", [x, g.const([1], np.int64)])  # [B, 1, 80, T]
    x = g.op("Relu", [conv(x, 1, 32, 1)])
    cin = 32
    for cout, blocks, stride in [(32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)]:
        for b in range(blocks):
            s = stride if b == 0 else 1
            y = conv(g.op("Relu", [conv(x, cin, cout, s)]), cout, cout, 1)
            short = x if (s == 1 and cin == cout) else conv(x, cin, cout, s, 1)
            x = g.op("Relu", [g.op("Add", [y, short])])
            cin = cout
    # [B, 256, 10, T/8] -> [B, 2560, T/8]; mean and standard deviation over time.
    x = g.op("Reshape", [x, g.const([0, 2560, -1], np.int64)])
    mean = g.op("ReduceMean", [x], axes=[2], keepdims=1)
    centred = g.op("Sub", [x, mean])
    var = g.op("ReduceMean", [g.op("Mul", [centred, centred])], axes=[2], keepdims=0)
    std = g.op("Sqrt", [g.op("Add", [var, g.const(1e-7)])])
    pooled = g.op("Concat", [g.op("Squeeze", [mean, g.const([2], np.int64)]), std], axis=1)  # [B, 5120]
    g.nodes.append(helper.make_node("Add", [g.op("MatMul", [pooled, g.weight((5120, 256))]), g.weight((256,), 0.01)],
                                    ["embs"]))
    return g, [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", 80])], \
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["batch", 256])]


def save(folder, name, parts):
    g, inputs, outputs = parts
    model = helper.make_model(helper.make_graph(g.nodes, name, inputs, outputs, g.inits),
                              opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_diarizer_sized_models.py OUTPUT_DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    save(sys.argv[1], "pyannote_segmentation.onnx", segmentation())
    save(sys.argv[1], "wespeaker_v2.onnx", embedding())


if __name__ == "__main__":
    main()
