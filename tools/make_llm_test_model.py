#!/usr/bin/python3
"""Writes a tiny random-weight language model for the built-in AI's tests and benchmarks.

A GGUF file of llama.cpp's "llama" architecture (2 layers, width 64, context 32768) with a
SentencePiece vocabulary of 330 tokens: the special tokens, 256 byte tokens, the chat markers of the
two built-in templates ("<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>", "<think>",
"</think>") as control tokens, and printable ASCII characters and a few words. Its output is noise,
but every generated token is plain text: the output rows of the special, byte and control tokens are
zero, so their logits (0) lose to the largest of the text tokens' random logits. The weights come
from a fixed seed, so the file is the same on every run.

Run with Debian's python3 (python3-numpy) and llama.cpp's gguf-py:
    /usr/bin/python3 tools/make_llm_test_model.py LLAMA_CPP_SOURCE OUTPUT.gguf
"""
import os
import sys

import numpy as np


def main() -> None:
    source, output = sys.argv[1], sys.argv[2]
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
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)

    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)

    writer.add_tensor("token_embd.weight", weights(n_vocab, n_embd, 1.0))
    for i in range(n_layer):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        writer.add_tensor(f"blk.{i}.attn_q.weight", weights(n_embd, n_embd))
        writer.add_tensor(f"blk.{i}.attn_k.weight", weights(n_head_kv * head_dim, n_embd))
        writer.add_tensor(f"blk.{i}.attn_v.weight", weights(n_head_kv * head_dim, n_embd))
        writer.add_tensor(f"blk.{i}.attn_output.weight", weights(n_embd, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", weights(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", weights(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", weights(n_embd, n_ff))
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    output_rows = weights(n_vocab, n_embd, 1.0)
    output_rows[:first_text] = 0.0
    writer.add_tensor("output.weight", output_rows)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(partial, output)


if __name__ == "__main__":
    main()
