#!/usr/bin/python3
"""Writes a tiny random-weight language model for the built-in AI's tests and benchmarks.

A GGUF file of llama.cpp's "llama" architecture (2 layers, width 64, context 32768) with a
SentencePiece vocabulary of 330 tokens: the special tokens, 256 byte tokens, the chat markers of the
two built-in templates ("<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>", "<think>",
"</think>") as control tokens, and printable ASCII characters and a few words. Its output is noise,
but every generated token is plain text: the output rows of the special, byte and control tokens are
zero, so their logits (0) lose to the largest of the text tokens' random logits. The weights come
from a fixed seed, so the file is the same on every run.

With --say TEXT the model says TEXT and ends, whatever the prompt, as a real model ends a short
answer: each word of TEXT (words separated by spaces, all different) becomes a token of its own, and
the model is a chain over them. The blocks add nothing to the residual stream (their output weights
are zero), so the next token depends on the last one only: every token's embedding is one of a few
orthogonal directions ("not in TEXT" or "word k of TEXT") and the output rows pick the word after it,
then the end-of-text token, by a margin no sampling setting overcomes.

With --q8_0 the blocks' matrices are stored in Q8_0, as the catalogue's quantised models store
theirs, so the library's kernels for quantised weights run (those differ by processor).

Run with Debian's python3 (python3-numpy) and llama.cpp's gguf-py:
    /usr/bin/python3 tools/make_llm_test_model.py LLAMA_CPP_SOURCE OUTPUT.gguf [--say TEXT | --q8_0]
"""
import os
import sys

import numpy as np


def main() -> None:
    source, output = sys.argv[1], sys.argv[2]
    say, q8_0 = None, False
    if len(sys.argv) == 5 and sys.argv[3] == "--say":
        say = sys.argv[4].split(" ")
    elif len(sys.argv) == 4 and sys.argv[3] == "--q8_0":
        q8_0 = True
    elif len(sys.argv) != 3:
        raise SystemExit("usage: make_llm_test_model.py LLAMA_CPP_SOURCE OUTPUT.gguf [--say TEXT | --q8_0]")
    sys.path.insert(0, os.path.join(source, "gguf-py"))
    import gguf  # noqa: E402

    tokens, scores, types = [], [], []

    def add(text: str, kind: int, score: float = 0.0) -> None:
        tokens.append(text)
        scores.append(score)
        types.append(kind)

    normal, unknown, control, byte = (gguf.TokenType.NORMAL, gguf.TokenType.UNKNOWN,
                                      gguf.TokenType.CONTROL, gguf.TokenType.BYTE)
    add("<unk>", unknown)
    add("<s>", control)
    add("</s>", control)
    for b in range(256):
        add(f"<0x{b:02X}>", byte)
    for marker in ("<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>", "<think>", "</think>"):
        add(marker, control)
    first_text = len(tokens)
    add("\u2581", normal, -1.0)
    for c in range(33, 127):
        add(chr(c), normal, -2.0)
    for word in ("the", "and", "to", "of", "we", "meeting", "next", "steps", "budget", "team",
                 "agreed", "will", "on", "is", "a", "in", "for", "with", "it", "that"):
        add("\u2581" + word, normal, -0.5)
    chain = []  # the tokens said, in order, then the end of text
    for word in say or []:
        piece = "\u2581" + word
        if not word or (piece in tokens and tokens.index(piece) in chain):
            raise SystemExit(f"--say needs different non-empty words: {word!r}")
        if piece not in tokens:
            add(piece, normal, -0.5)
        chain.append(tokens.index(piece))
    chain.append(2)
    n_vocab = len(tokens)

    n_embd, n_head, n_head_kv, n_ff, n_layer, n_ctx = 64, 4, 4, 128, 2, 32768
    head_dim = n_embd // n_head
    rng = np.random.default_rng(20240611)

    def weights(rows: int, cols: int, scale: float = 0.1) -> np.ndarray:
        return (rng.standard_normal((rows, cols)) * scale).astype(np.float32)

    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    partial = output + ".part"
    writer = gguf.GGUFWriter(partial, "llama")
    writer.add_name("quorvantelix-test-tiny")
    writer.add_context_length(n_ctx)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_rope_dimension_count(head_dim)
    writer.add_rope_freq_base(10000.0)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0 if q8_0 else gguf.LlamaFileType.ALL_F32)

    def add_matrix(name: str, array: np.ndarray) -> None:
        if q8_0:
            q = gguf.GGMLQuantizationType.Q8_0
            writer.add_tensor(name, gguf.quants.quantize(array, q), raw_dtype=q)
        else:
            writer.add_tensor(name, array)

    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)

    if say is None:
        embeddings = weights(n_vocab, n_embd, 1.0)
    else:
        if len(chain) >= n_embd:
            raise SystemExit(f"--say takes at most {n_embd - 2} words")
        # Direction 0: "not a word of TEXT"; direction k + 1: "word k of TEXT".
        embeddings = np.zeros((n_vocab, n_embd), dtype=np.float32)
        embeddings[:, 0] = 1.0
        for k, token in enumerate(chain[:-1]):
            embeddings[token] = 0.0
            embeddings[token, k + 1] = 1.0
    writer.add_tensor("token_embd.weight", embeddings)
    for i in range(n_layer):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        add_matrix(f"blk.{i}.attn_q.weight", weights(n_embd, n_embd))
        add_matrix(f"blk.{i}.attn_k.weight", weights(n_head_kv * head_dim, n_embd))
        add_matrix(f"blk.{i}.attn_v.weight", weights(n_head_kv * head_dim, n_embd))
        attn_output = weights(n_embd, n_embd)
        add_matrix(f"blk.{i}.attn_output.weight", attn_output if say is None else 0 * attn_output)
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        add_matrix(f"blk.{i}.ffn_gate.weight", weights(n_ff, n_embd))
        add_matrix(f"blk.{i}.ffn_up.weight", weights(n_ff, n_embd))
        ffn_down = weights(n_embd, n_ff)
        add_matrix(f"blk.{i}.ffn_down.weight", ffn_down if say is None else 0 * ffn_down)
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    if say is None:
        output_rows = weights(n_vocab, n_embd, 1.0)
        output_rows[:first_text] = 0.0
    else:
        # After the output norm a direction has length 8: the chosen token's logit is 32, every other
        # one 0.
        output_rows = np.zeros((n_vocab, n_embd), dtype=np.float32)
        for k, token in enumerate(chain):
            output_rows[token, k] = 4.0
    writer.add_tensor("output.weight", output_rows)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(partial, output)


if __name__ == "__main__":
    main()
