#!/usr/bin/python3
"""Writes synthetic Parakeet model folders for tests and benchmarks.

The three graphs carry exactly the tensor names, ranks and element types the engine expects, but do
no acoustic work, so a test scripts the decoder's choices through the samples it feeds:

  nemo128 (feature graph)  waveforms [B, N] -> features [B, M, ceil(N / S)]: the samples, padded with
                           zeros to a whole number of hops of S as a real feature extractor takes any
                           length, are cut into hops; the first M samples of each hop form one frame.
  encoder                  features [B, M, T] -> outputs [B, H, ceil(T / K)] with H = M * K: the frames,
                           padded with zero frames to a whole number of K, are concatenated K at a time
                           into one encoder frame (identity when K = 1).
  decoder-joint            encoder_outputs [1, H, 1] -> outputs [1, 1, 1, V + D]: hidden value 0 names
                           the token and hidden value 1 the duration index; the logits are
                           -(position - target)^2, so the named class wins (a value halfway between two
                           classes makes a tie).

So encoder frame j, hidden index h reads sample (K * j + h // M) * S + h % M. The vocabulary is
written as "vocab.txt"; tokens listed with --token land at their ids, every other id gets filler text.

With --say "words ...", the decoder-joint instead says those words, whatever it hears, as a real
model says a few words per utterance: the words take ids 0..n-1, and from the previous token the
network names the next word (blank, the start of every utterance, names the first; the last word
names blank, so the sentence is said once and the rest of the utterance is blank). Every step names
duration index 4, so a decoding costs about one call per four encoder frames and emits at most one
word per four frames (with 10 ms hops and a subsampling of 8, one word per 320 ms of audio). Audio
of any content or length decodes at the same small cost to the same words, or to the first of them
when the audio is shorter than the sentence.

With --pad-to, every file is padded to an exact byte size: the graphs get an unknown protobuf field
whose zero bytes are never written (a sparse file), the vocabulary a filler line that the reader skips.

Run with Debian's /usr/bin/python3 (python3-onnx, python3-numpy).
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
UNKNOWN_FIELD = 1000  # no field of ModelProto uses this number


def model(graph):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="quorvantelix-test-models")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def pad_to_multiple(tensor, axis, rank, step, out, prefix):
    """Nodes and initialisers that pad `tensor` at the end of `axis` with zeros to a multiple of `step`."""
    after = rank - axis - 1
    nodes = [
        helper.make_node("Shape", [tensor], [prefix + "shape"]),
        helper.make_node("Gather", [prefix + "shape", prefix + "axis"], [prefix + "len"], axis=0),
        helper.make_node("Mod", [prefix + "len", prefix + "step"], [prefix + "rem"]),
        helper.make_node("Sub", [prefix + "step", prefix + "rem"], [prefix + "short"]),
        helper.make_node("Mod", [prefix + "short", prefix + "step"], [prefix + "extra"]),
        helper.make_node("Unsqueeze", [prefix + "extra", prefix + "zero_axis"], [prefix + "extra1"]),
        helper.make_node("Concat", [prefix + "before", prefix + "extra1"] + ([prefix + "after"] * bool(after)),
                         [prefix + "pads"], axis=0),
        helper.make_node("Pad", [tensor, prefix + "pads"], [out]),
    ]
    inits = [const(prefix + "axis", np.array(axis, dtype=np.int64)),
             const(prefix + "step", np.array(step, dtype=np.int64)),
             const(prefix + "zero_axis", np.array([0], dtype=np.int64)),
             # pads: every axis's start, then every axis's end; only the end of `axis` grows
             const(prefix + "before", np.zeros(rank + axis, dtype=np.int64))]
    if after:
        inits.append(const(prefix + "after", np.zeros(after, dtype=np.int64)))
    return nodes, inits


def ceil_div(length, step, out, prefix):
    nodes = [helper.make_node("Add", [length, prefix + "round"], [prefix + "rounded"]),
             helper.make_node("Div", [prefix + "rounded", prefix + "div"], [out])]
    inits = [const(prefix + "round", np.array(step - 1, dtype=np.int64)),
             const(prefix + "div", np.array(step, dtype=np.int64))]
    return nodes, inits


def feature_graph(mel, hop):
    nodes, inits = pad_to_multiple("waveforms", 1, 2, hop, "padded", "wpad_")
    nodes.append(helper.make_node("Reshape", ["padded", "hop_shape"], ["hops"]))
    src = "hops"
    inits += [const("hop_shape", np.array([0, -1, hop], dtype=np.int64))]
    if hop > mel:
        inits += [const("s_start", np.array([0], dtype=np.int64)),
                  const("s_end", np.array([mel], dtype=np.int64)),
                  const("s_axes", np.array([2], dtype=np.int64))]
        nodes.append(helper.make_node("Slice", ["hops", "s_start", "s_end", "s_axes"], ["mels"]))
        src = "mels"
    nodes.append(helper.make_node("Transpose", [src], ["features"], perm=[0, 2, 1]))
    len_nodes, len_inits = ceil_div("waveforms_lens", hop, "features_lens", "wlen_")
    nodes += len_nodes
    inits += len_inits
    g = helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", mel, "frames"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"])],
        inits)
    return model(g)


def encoder_graph(mel, sub):
    hidden = mel * sub
    nodes, inits = pad_to_multiple("audio_signal", 2, 3, sub, "padded", "fpad_")
    nodes += [helper.make_node("Transpose", ["padded"], ["by_time"], perm=[0, 2, 1]),
              helper.make_node("Reshape", ["by_time", "frame_shape"], ["frames"]),
              helper.make_node("Transpose", ["frames"], ["outputs"], perm=[0, 2, 1])]
    len_nodes, len_inits = ceil_div("length", sub, "encoded_lengths", "flen_")
    nodes += len_nodes
    inits += len_inits
    g = helper.make_graph(
        nodes,
        "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", mel, "frames"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", hidden, "enc_frames"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])],
        inits + [const("frame_shape", np.array([0, -1, hidden], dtype=np.int64))])
    return model(g)


def decoder_model(nodes, inits, hidden, classes, layers, width):
    """The decoder-joint's graph with the real network's inputs and outputs; the constants every
    decoder's nodes use ("zero", "one" and the output's shape "out_shape") are added here."""
    inits = inits + [const("zero", np.array(0.0, dtype=np.float32)),
                     const("one", np.array(1.0, dtype=np.float32)),
                     const("out_shape", np.array([1, 1, 1, classes], dtype=np.int64))]
    g = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", hidden, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [layers, "batch", width]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [layers, "batch", width])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 1, 1, classes]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [layers, "batch", width]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [layers, "batch", width])],
        inits)
    return model(g)


def say_decoder_graph(hidden, vocab_size, durations, layers, width, words):
    """The decoder-joint of --say: the next word after the previous token, duration index 4."""
    classes = vocab_size + durations
    blank = vocab_size - 1
    pos = np.concatenate([np.arange(vocab_size), np.arange(durations)]).astype(np.float32)
    tok_mask = np.concatenate([np.ones(vocab_size), np.zeros(durations)]).astype(np.float32)
    dur_mask = 1.0 - tok_mask
    nodes = [
        helper.make_node("Cast", ["targets"], ["prev64"], to=TensorProto.INT64),
        helper.make_node("ReduceSum", ["prev64"], ["prev"], keepdims=0),
        helper.make_node("Add", ["prev", "one_i"], ["prev1"]),
        helper.make_node("Mod", ["prev1", "vocab_i"], ["next"]),  # blank + 1 wraps to the first word
        helper.make_node("Less", ["next", "words_i"], ["is_word"]),
        helper.make_node("Where", ["is_word", "next", "blank_i"], ["token_i"]),
        helper.make_node("Cast", ["token_i"], ["token_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["token_f", "tok_mask"], ["tok_t"]),
        helper.make_node("Mul", ["dur_index", "dur_mask"], ["dur_t"]),
        helper.make_node("Add", ["tok_t", "dur_t"], ["target"]),
        helper.make_node("Sub", ["pos", "target"], ["diff"]),
        helper.make_node("Mul", ["diff", "diff"], ["sq"]),
        helper.make_node("Neg", ["sq"], ["neg"]),
        # What it hears and the token's length take part (times zero), as in a real network.
        helper.make_node("ReduceSum", ["encoder_outputs"], ["heard"], keepdims=0),
        helper.make_node("Cast", ["target_length"], ["tlen_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["tlen_f"], ["lsum"], keepdims=0),
        helper.make_node("Add", ["heard", "lsum"], ["side"]),
        helper.make_node("Mul", ["side", "zero"], ["nothing"]),
        helper.make_node("Add", ["neg", "nothing"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "one"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "one"], ["output_states_2"]),
    ]
    inits = [const("one_i", np.array(1, dtype=np.int64)),
             const("vocab_i", np.array(vocab_size, dtype=np.int64)),
             const("words_i", np.array(len(words), dtype=np.int64)),
             const("blank_i", np.array(blank, dtype=np.int64)),
             const("dur_index", np.array(min(4, max(durations - 1, 0)), dtype=np.float32)),
             const("tok_mask", tok_mask), const("dur_mask", dur_mask), const("pos", pos)]
    return decoder_model(nodes, inits, hidden, classes, layers, width)


BUSY_WIDTH = 1024


def busy_nodes(rows, source):
    """Work that costs rows x 2 MFLOP per decoder call and changes nothing: a [rows, 1024] block made
    from what the network hears, times a random 1024 x 1024 matrix, summed and multiplied by zero."""
    rng = np.random.default_rng(7)
    nodes = [
        helper.make_node("ReduceSum", [source], ["busy_seed"], keepdims=0),
        helper.make_node("Expand", ["busy_seed", "busy_shape"], ["busy_in"]),
        helper.make_node("MatMul", ["busy_in", "busy_w"], ["busy_out"]),
        helper.make_node("ReduceSum", ["busy_out"], ["busy_sum"], keepdims=0),
        helper.make_node("Mul", ["busy_sum", "zero"], ["busy_nothing"]),
    ]
    inits = [const("busy_shape", np.array([rows, BUSY_WIDTH], dtype=np.int64)),
             const("busy_w", rng.standard_normal((BUSY_WIDTH, BUSY_WIDTH)).astype(np.float32))]
    return nodes, inits


def decoder_graph(hidden, vocab_size, durations, layers, width, busy_rows=0):
    classes = vocab_size + durations
    pos = np.concatenate([np.arange(vocab_size), np.arange(durations)]).astype(np.float32)
    tok_mask = np.concatenate([np.ones(vocab_size), np.zeros(durations)]).astype(np.float32)
    dur_mask = 1.0 - tok_mask
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat_shape"], ["flat"]),
        helper.make_node("Gather", ["flat", "i0"], ["tok"], axis=0),
        helper.make_node("Mul", ["tok", "tok_mask"], ["tok_t"]),
        helper.make_node("Gather", ["flat", "i1"], ["dur"], axis=0),
        helper.make_node("Mul", ["dur", "dur_mask"], ["dur_t"]),
        helper.make_node("Add", ["tok_t", "dur_t"], ["target"]),
        helper.make_node("Sub", ["pos", "target"], ["diff"]),
        helper.make_node("Mul", ["diff", "diff"], ["sq"]),
        helper.make_node("Neg", ["sq"], ["neg"]),
        # The previous token and its length take part (times zero), as in a real prediction network.
        helper.make_node("Cast", ["targets"], ["targets_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["target_length"], ["tlen_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["targets_f"], ["tsum"], keepdims=0),
        helper.make_node("ReduceSum", ["tlen_f"], ["lsum"], keepdims=0),
        helper.make_node("Add", ["tsum", "lsum"], ["side"]),
        helper.make_node("Mul", ["side", "zero"], ["nothing0"]),
        helper.make_node("Add", ["neg", "nothing0" if not busy_rows else "busy_nothing"], ["scored"]),
        helper.make_node("Add", ["scored", "nothing0"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "one"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "one"], ["output_states_2"]),
    ]
    busy_inits = []
    if busy_rows:
        extra, busy_inits = busy_nodes(busy_rows, "flat")
        nodes = nodes[:1] + extra + nodes[1:]  # after "flat", before its use
    inits = busy_inits + [const("flat_shape", np.array([-1], dtype=np.int64)),
             const("i0", np.array(0, dtype=np.int64)),
             const("i1", np.array(1 if hidden > 1 else 0, dtype=np.int64)),
             const("tok_mask", tok_mask), const("dur_mask", dur_mask), const("pos", pos)]
    return decoder_model(nodes, inits, hidden, classes, layers, width)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def write_graph(path, m, pad_to):
    data = m.SerializeToString()
    with open(path, "wb") as f:
        f.write(data)
        if pad_to is None:
            return
        tag = varint((UNKNOWN_FIELD << 3) | 2)
        room = pad_to - len(data) - len(tag)
        length = None
        for header in range(1, 11):
            if len(varint(room - header)) == header:
                length = room - header
                break
        if length is None or length < 0:
            sys.exit(f"{path}: cannot pad {len(data)} bytes to {pad_to}")
        f.write(tag)
        f.write(varint(length))
        # The field's zero bytes are a hole: seek to the end and write nothing in between.
        f.truncate(pad_to)
    assert os.path.getsize(path) == pad_to


def write_vocab(path, vocab_size, tokens, pad_to):
    lines = []
    for i in range(vocab_size - 1):
        lines.append(f"{tokens.get(i, 'x')} {i}\n")
    lines.append(f"<blk> {vocab_size - 1}\n")
    text = "".join(lines).encode("utf-8")
    if pad_to is not None:
        room = pad_to - len(text)
        if room < 2:
            sys.exit(f"{path}: vocabulary of {len(text)} bytes does not fit in {pad_to}")
        text += b"#" * (room - 1) + b"\n"  # one piece per line: the reader skips it
    with open(path, "wb") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out", help="model folder to write")
    p.add_argument("--mel", type=int, default=2)
    p.add_argument("--hop", type=int, default=2)
    p.add_argument("--subsample", type=int, default=1)
    p.add_argument("--vocab-size", type=int, default=8, help="ids 0..n-1, the last one is <blk>")
    p.add_argument("--durations", type=int, default=5)
    p.add_argument("--state-layers", type=int, default=2)
    p.add_argument("--state-width", type=int, default=4)
    p.add_argument("--token", action="append", default=[], metavar="ID=TEXT")
    p.add_argument("--say", metavar="WORDS", help="say these words for every utterance (see above)")
    p.add_argument("--busy-rows", type=int, default=0,
                   help="make every decoder-joint call cost ROWS x 2 MFLOP more (a stand-in slower than "
                        "real time, for a backlog)")
    p.add_argument("--quantized", action="store_true", help="name the encoder and decoder-joint *.int8.onnx")
    p.add_argument("--pad-to", nargs=4, type=int, metavar=("ENCODER", "DECODER", "NEMO", "VOCAB"),
                   help="exact sizes of the four files")
    a = p.parse_args()
    if a.hop < a.mel:
        sys.exit("--hop must not be smaller than --mel")
    tokens = {}
    for t in a.token:
        i, _, text = t.partition("=")
        tokens[int(i)] = text
    words = a.say.split() if a.say else []
    if a.say is not None:
        if not words or len(words) >= a.vocab_size:
            sys.exit("--say needs between one word and --vocab-size - 1 words")
        if a.durations < 5:
            sys.exit("--say needs the five duration logits")
        for i, w in enumerate(words):
            tokens[i] = "\u2581" + w
    os.makedirs(a.out, exist_ok=True)
    suffix = ".int8.onnx" if a.quantized else ".onnx"
    pads = a.pad_to or [None] * 4
    hidden = a.mel * a.subsample
    write_graph(os.path.join(a.out, "encoder-model" + suffix), encoder_graph(a.mel, a.subsample), pads[0])
    if words:
        decoder = say_decoder_graph(hidden, a.vocab_size, a.durations, a.state_layers, a.state_width, words)
    else:
        decoder = decoder_graph(hidden, a.vocab_size, a.durations, a.state_layers, a.state_width, a.busy_rows)
    write_graph(os.path.join(a.out, "decoder_joint-model" + suffix), decoder, pads[1])
    write_graph(os.path.join(a.out, "nemo128.onnx"), feature_graph(a.mel, a.hop), pads[2])
    write_vocab(os.path.join(a.out, "vocab.txt"), a.vocab_size, tokens, pads[3])


if __name__ == "__main__":
    main()
