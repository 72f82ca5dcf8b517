#!/usr/bin/python3
"""Writes tiny stand-ins for the helper's two diarizer models.

Both graphs carry the tensor names, shapes and types the helper relies on, and tell three pure tones
apart as three voices:

- segmentation: "audio" [1, 1, 160000] -> "segments" [1, 589, 7]. A fixed filter bank measures the
  energy of each tone in each frame (991-sample window, 270-sample step); the powerset class whose
  speaker set matches the tones that are present scores highest. Tone k is local speaker k.
- embedding: "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]. The masked tone energies
  of each row, as proportions, pick a fixed random direction per tone (norm 20).

Run with Debian's python3 (python3-onnx, python3-numpy):
    /usr/bin/python3 tools/make_diarizer_test_models.py OUTPUT_DIR
OUTPUT_DIR receives pyannote_segmentation.mlmodelc/ and wespeaker_v2.mlmodelc/, each with model.onnx and
a coremldata.bin marker.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 16000
CHUNK = 160000
WINDOW = 991
STEP = 270
FRAMES = (CHUNK - WINDOW) // STEP + 1  # 589
TONES_HZ = [300.0, 700.0, 1300.0]
# Powerset classes: which local speakers each class marks.
POWERSET = [[], [0], [1], [2], [0, 1], [0, 2], [1, 2]]
# Energy at which a tone counts as half present (a tone of amplitude ~0.01).
PRESENCE_ENERGY = 0.25
EMBEDDING_SIZE = 256
EMBEDDING_NORM = 20.0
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
    """[K, 2K] matrix adding each tone's sine and cosine energies."""
    m = np.zeros((len(TONES_HZ), 2 * len(TONES_HZ)), dtype=np.float32)
    for k in range(len(TONES_HZ)):
        m[k, 2 * k] = 1.0
        m[k, 2 * k + 1] = 1.0
    return m


def tone_energy_nodes(prefix, signal, out):
    """Nodes and initializers computing [N, K, FRAMES] tone energies of signal [N, 1, CHUNK]."""
    inits = [
        numpy_helper.from_array(filter_bank(), prefix + "bank"),
        numpy_helper.from_array(pair_sum(), prefix + "pairs"),
    ]
    nodes = [
        helper.make_node("Conv", [signal, prefix + "bank"], [prefix + "conv"], strides=[STEP],
                         kernel_shape=[WINDOW]),
        helper.make_node("Mul", [prefix + "conv", prefix + "conv"], [prefix + "sq"]),
        # [N, 2K, F] -> [N, F, 2K] x [2K, K] -> [N, F, K] -> [N, K, F]
        helper.make_node("Transpose", [prefix + "sq"], [prefix + "sqT"], perm=[0, 2, 1]),
        helper.make_node("MatMul", [prefix + "sqT", prefix + "pairsT"], [prefix + "eT"]),
        helper.make_node("Transpose", [prefix + "eT"], [out], perm=[0, 2, 1]),
    ]
    inits.append(numpy_helper.from_array(pair_sum().T.copy(), prefix + "pairsT"))
    return nodes, inits


def segmentation_model():
    nodes, inits = tone_energy_nodes("s_", "audio", "energy")  # [1, K, F]
    # presence p = E / (E + c) in [0, 1); q = 2p - 1; class score = sum_k q_k * sign(class, k).
    signs = np.full((len(TONES_HZ), len(POWERSET)), -1.0, dtype=np.float32)
    for c, speakers in enumerate(POWERSET):
        for k in speakers:
            signs[k, c] = 1.0
    inits += [
        numpy_helper.from_array(np.array(PRESENCE_ENERGY, dtype=np.float32), "c"),
        numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(signs, "signs"),
    ]
    nodes += [
        helper.make_node("Add", ["energy", "c"], ["denom"]),
        helper.make_node("Div", ["energy", "denom"], ["p"]),
        helper.make_node("Mul", ["p", "two"], ["p2"]),
        helper.make_node("Sub", ["p2", "one"], ["q"]),
        helper.make_node("Transpose", ["q"], ["qT"], perm=[0, 2, 1]),  # [1, F, K]
        helper.make_node("MatMul", ["qT", "signs"], ["segments"]),  # [1, F, 7]
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, CHUNK])],
        [helper.make_tensor_value_info("segments", TensorProto.FLOAT, [1, FRAMES, len(POWERSET)])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def embedding_model():
    rng = np.random.default_rng(20261215)
    directions = rng.standard_normal((len(TONES_HZ), EMBEDDING_SIZE)).astype(np.float32)
    directions *= EMBEDDING_NORM / np.linalg.norm(directions, axis=1, keepdims=True)
    inits = [
        numpy_helper.from_array(np.array([3, 1, CHUNK], dtype=np.int64), "wave_shape"),
        numpy_helper.from_array(np.array([3, 1, FRAMES], dtype=np.int64), "mask_shape"),
        numpy_helper.from_array(np.array(1e-9, dtype=np.float32), "eps"),
        numpy_helper.from_array(directions, "directions"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
    ]
    nodes = [helper.make_node("Reshape", ["waveform", "wave_shape"], ["wave3"])]
    energy_nodes, energy_inits = tone_energy_nodes("e_", "wave3", "energy")  # [3, K, F]
    nodes += energy_nodes
    inits += energy_inits
    nodes += [
        helper.make_node("Reshape", ["mask", "mask_shape"], ["mask3"]),  # [3, 1, F]
        helper.make_node("Mul", ["energy", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis2"], ["per_tone"], keepdims=0),  # [3, K]
        helper.make_node("ReduceSum", ["per_tone", "axis1"], ["total"], keepdims=1),  # [3, 1]
        helper.make_node("Add", ["total", "eps"], ["total_eps"]),
        helper.make_node("Div", ["per_tone", "total_eps"], ["share"]),
        helper.make_node("MatMul", ["share", "directions"], ["embedding"]),  # [3, 256]
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [3, CHUNK]),
         helper.make_tensor_value_info("mask", TensorProto.FLOAT, [3, FRAMES])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [3, EMBEDDING_SIZE])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def write_bundle(out_dir, name, model):
    onnx.checker.check_model(model)
    bundle = os.path.join(out_dir, name)
    os.makedirs(bundle, exist_ok=True)
    onnx.save(model, os.path.join(bundle, "model.onnx"))
    with open(os.path.join(bundle, "coremldata.bin"), "wb") as f:
        f.write(b"test-model")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_diarizer_test_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    write_bundle(out_dir, "pyannote_segmentation.mlmodelc", segmentation_model())
    write_bundle(out_dir, "wespeaker_v2.mlmodelc", embedding_model())


if __name__ == "__main__":
    main()
