#!/usr/bin/python3
"""Writes tiny stand-ins for the helper's two diarizer models, with the public models' tensor names.

Both graphs have the form of the published files and tell three pure tones apart as three voices:

- pyannote_segmentation.onnx: "input_values" [batch, 1, 160000] -> "logits" [batch, 589, 7]. A fixed
  bank of sine and cosine kernels measures each tone's energy per frame (991-sample window, 270-sample
  step); the powerset class whose speaker set matches the tones present gets the highest score, and
  the scores leave as log-probabilities. Tone k is local speaker k.
- wespeaker_v2.onnx: "feats" [batch, frames, 80] -> "embs" [batch, 256]. Over the frames it is given, the
  mean positive part of each tone's mel bin picks, through a sharp softmax, one fixed random direction
  per tone (norm 20); when the three bins do not differ (features of a steady sound, whose mean over
  time is removed, are all zero) the embedding is zero. A voice therefore needs pauses, as speech has:
  the tests' voices are tones broken by short gaps.

With a second folder, it also writes there embedding_other_form.onnx: a graph of another form
("waveform" [3, 160000] and "mask" [3, 589] -> "embedding" [3, 256]) that the helper must refuse.

Run with Debian's python3 (python3-onnx, python3-numpy):
    /usr/bin/python3 tools/make_diarizer_test_models.py OUTPUT_DIR [OTHER_FORMS_DIR]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fbank_reference  # noqa: E402

SAMPLE_RATE = 16000
CHUNK = 160000
WINDOW = 991
STEP = 270
FRAMES = (CHUNK - WINDOW) // STEP + 1  # 589
TONES_HZ = [300.0, 700.0, 1300.0]
POWERSET = [[], [0], [1], [2], [0, 1], [0, 2], [1, 2]]
PRESENCE_ENERGY = 0.25  # energy at which a tone counts as half present (a tone of amplitude ~0.01)
EMBEDDING_SIZE = 256
EMBEDDING_NORM = 20.0
SHARPNESS = 20.0  # softmax scale over the tone bins' values
GATE = 4.0  # how fast the embedding grows with the spread of those values
OPSET = 13


def filter_bank():
    """Hann-windowed sine and cosine kernels, one pair per tone: [2K, 1, WINDOW]."""
    t = np.arange(WINDOW) / SAMPLE_RATE
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WINDOW) / (WINDOW - 1))
    rows = []
    for f in TONES_HZ:
        rows.append(hann * np.sin(2 * np.pi * f * t))
        rows.append(hann * np.cos(2 * np.pi * f * t))
    return np.array(rows, dtype=np.float32).reshape(2 * len(TONES_HZ), 1, WINDOW)


def pair_sum():
    """[2K, K] matrix adding each tone's sine and cosine energies."""
    m = np.zeros((2 * len(TONES_HZ), len(TONES_HZ)), dtype=np.float32)
    for k in range(len(TONES_HZ)):
        m[2 * k, k] = 1.0
        m[2 * k + 1, k] = 1.0
    return m


def segmentation_model():
    signs = np.full((len(TONES_HZ), len(POWERSET)), -1.0, dtype=np.float32)
    for c, speakers in enumerate(POWERSET):
        for k in speakers:
            signs[k, c] = 1.0
    inits = [
        numpy_helper.from_array(filter_bank(), "bank"),
        numpy_helper.from_array(pair_sum(), "pairs"),
        numpy_helper.from_array(np.array(PRESENCE_ENERGY, dtype=np.float32), "c"),
        numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(signs, "signs"),
    ]
    nodes = [
        helper.make_node("Conv", ["input_values", "bank"], ["conv"], strides=[STEP], kernel_shape=[WINDOW]),
        helper.make_node("Mul", ["conv", "conv"], ["sq"]),
        helper.make_node("Transpose", ["sq"], ["sqT"], perm=[0, 2, 1]),  # [N, F, 2K]
        helper.make_node("MatMul", ["sqT", "pairs"], ["energy"]),  # [N, F, K]
        # presence p = E / (E + c); q = 2p - 1; class score = sum_k q_k * sign(class, k)
        helper.make_node("Add", ["energy", "c"], ["denom"]),
        helper.make_node("Div", ["energy", "denom"], ["p"]),
        helper.make_node("Mul", ["p", "two"], ["p2"]),
        helper.make_node("Sub", ["p2", "one"], ["q"]),
        helper.make_node("MatMul", ["q", "signs"], ["scores"]),  # [N, F, 7]
        helper.make_node("LogSoftmax", ["scores"], ["logits"], axis=-1),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch", 1, CHUNK])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", FRAMES, len(POWERSET)])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def tone_bins():
    """[80, K]: picks the mel bin where each tone's filter-bank energy peaks."""
    pick = np.zeros((fbank_reference.BINS, len(TONES_HZ)), dtype=np.float32)
    t = np.arange(fbank_reference.FRAME) / SAMPLE_RATE
    for k, f in enumerate(TONES_HZ):
        pick[int(np.argmax(fbank_reference.log_energies(0.5 * np.sin(2 * np.pi * f * t))[0])), k] = 1.0
    return pick


def embedding_model():
    rng = np.random.default_rng(20261215)
    directions = rng.standard_normal((len(TONES_HZ), EMBEDDING_SIZE)).astype(np.float32)
    directions *= EMBEDDING_NORM / np.linalg.norm(directions, axis=1, keepdims=True)
    inits = [
        numpy_helper.from_array(tone_bins(), "pick"),
        numpy_helper.from_array(np.array(SHARPNESS, dtype=np.float32), "sharp"),
        numpy_helper.from_array(np.array(GATE, dtype=np.float32), "gate"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(directions, "directions"),
    ]
    nodes = [
        # The positive part keeps the frames above each bin's mean over time: the tone's own bin rises
        # most where its voice speaks, whatever else the window holds.
        helper.make_node("Relu", ["feats"], ["above"]),
        helper.make_node("ReduceMean", ["above"], ["mean"], axes=[1], keepdims=0),  # [N, 80]
        helper.make_node("MatMul", ["mean", "pick"], ["tones"]),  # [N, K]
        helper.make_node("Mul", ["tones", "sharp"], ["scaled"]),
        helper.make_node("Softmax", ["scaled"], ["share"], axis=-1),
        helper.make_node("ReduceMax", ["tones"], ["top"], axes=[1], keepdims=1),
        helper.make_node("ReduceMean", ["tones"], ["average"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["top", "average"], ["spread"]),
        helper.make_node("Mul", ["spread", "gate"], ["spread2"]),
        helper.make_node("Clip", ["spread2", "zero", "one"], ["strength"]),
        helper.make_node("Mul", ["share", "strength"], ["weights"]),
        helper.make_node("MatMul", ["weights", "directions"], ["embs"]),  # [N, 256]
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", fbank_reference.BINS])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["batch", EMBEDDING_SIZE])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def other_form_model():
    """Two inputs of other names and shapes: what the helper must refuse to run."""
    inits = [numpy_helper.from_array(np.zeros((FRAMES, EMBEDDING_SIZE), dtype=np.float32), "w")]
    nodes = [
        helper.make_node("ReduceMean", ["waveform"], ["level"], axes=[1], keepdims=1),
        helper.make_node("MatMul", ["mask", "w"], ["m"]),
        helper.make_node("Mul", ["m", "level"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "other",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [3, CHUNK]),
         helper.make_tensor_value_info("mask", TensorProto.FLOAT, [3, FRAMES])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [3, EMBEDDING_SIZE])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def save(folder, name, model):
    onnx.checker.check_model(model)
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, name))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_diarizer_test_models.py OUTPUT_DIR [OTHER_FORMS_DIR]")
    save(sys.argv[1], "pyannote_segmentation.onnx", segmentation_model())
    save(sys.argv[1], "wespeaker_v2.onnx", embedding_model())
    if len(sys.argv) == 3:
        save(sys.argv[2], "embedding_other_form.onnx", other_form_model())


if __name__ == "__main__":
    main()
