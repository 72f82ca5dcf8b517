#!/usr/bin/python3
"""Writes a random-weight GGUF model of a built-in model's published architecture, for benchmarks only.

    gemma3-1b: llama.cpp's "gemma3": 26 blocks of width 1152, 4 query heads and 1 key/value head of
               256, feed-forward 6912, sliding window 512 (every sixth block global), a SentencePiece
               vocabulary of 262,144 tokens, the output tied to the embedding.

The file is written in f16 and then quantised with llama.cpp's own llama-quantize to the catalogue's
type (Q8_0 for gemma3-1b), so its tensors and size are those of the catalogue's file. The weights are
random: the output means nothing, only the cost of computing it does. Every text token is "\u2581t<n>",
so a prompt of words "t0 t1 ..." is one token per word.

    /usr/bin/python3 tools/make_llm_sized_model.py LLAMA_CPP_SOURCE OUTPUT.gguf gemma3-1b \\
        --quantize LLAMA_QUANTIZE --type q8_0
"""
import argparse
import os
import subprocess
import sys

import numpy as np

SHAPES = {
    # arch, blocks, width, heads, kv heads, head width, feed-forward, vocabulary, context, window
    "gemma3-1b": ("gemma3", 26, 1152, 4, 1, 256, 6912, 262144, 32768, 512),
}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source")
    p.add_argument("out")
    p.add_argument("shape", choices=sorted(SHAPES))
    p.add_argument("--quantize", required=True, help="llama.cpp's llama-quantize")
    p.add_argument("--type", required=True, help="the catalogue's quantisation, e.g. q8_0 or q4_k_m")
    a = p.parse_args()
    sys.path.insert(0, os.path.join(a.source, "gguf-py"))
    import gguf  # noqa: E402

    arch, blocks, width, heads, kv_heads, head, ff, n_vocab, n_ctx, window = SHAPES[a.shape]
    rng = np.random.default_rng(1000)

    def rand(rows: int, cols: int) -> np.ndarray:
        return (rng.standard_normal((rows, cols), dtype=np.float32) * (1.0 / np.sqrt(cols))).astype(np.float16)

    tokens, scores, types = ["<pad>", "<eos>", "<bos>", "<unk>"], [0.0] * 4, [gguf.TokenType.CONTROL] * 3
    types.append(gguf.TokenType.UNKNOWN)
    for marker in ("<start_of_turn>", "<end_of_turn>"):
        tokens.append(marker)
        scores.append(0.0)
        types.append(gguf.TokenType.CONTROL)
    for b in range(256):
        tokens.append(f"<0x{b:02X}>")
        scores.append(0.0)
        types.append(gguf.TokenType.BYTE)
    tokens.append("\u2581")
    scores.append(-1.0)
    types.append(gguf.TokenType.NORMAL)
    n = 0
    while len(tokens) < n_vocab:
        tokens.append(f"\u2581t{n}")
        scores.append(-2.0)
        types.append(gguf.TokenType.NORMAL)
        n += 1

    f16 = a.out + ".f16.part"
    w = gguf.GGUFWriter(f16, arch)
    w.add_name(f"quorvantelix-sized-{a.shape}")
    w.add_context_length(n_ctx)
    w.add_embedding_length(width)
    w.add_block_count(blocks)
    w.add_feed_forward_length(ff)
    w.add_head_count(heads)
    w.add_head_count_kv(kv_heads)
    w.add_key_length(head)
    w.add_value_length(head)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_rope_freq_base(1000000.0)
    w.add_sliding_window(window)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(2)
    w.add_eos_token_id(1)
    w.add_unk_token_id(3)
    w.add_pad_token_id(0)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)

    ones = np.ones(width, dtype=np.float32)
    w.add_tensor("token_embd.weight", rand(n_vocab, width))
    w.add_tensor("output_norm.weight", ones)
    for i in range(blocks):
        w.add_tensor(f"blk.{i}.attn_norm.weight", ones)
        w.add_tensor(f"blk.{i}.attn_q.weight", rand(heads * head, width))
        w.add_tensor(f"blk.{i}.attn_k.weight", rand(kv_heads * head, width))
        w.add_tensor(f"blk.{i}.attn_v.weight", rand(kv_heads * head, width))
        w.add_tensor(f"blk.{i}.attn_q_norm.weight", np.ones(head, dtype=np.float32))
        w.add_tensor(f"blk.{i}.attn_k_norm.weight", np.ones(head, dtype=np.float32))
        w.add_tensor(f"blk.{i}.attn_output.weight", rand(width, heads * head))
        w.add_tensor(f"blk.{i}.post_attention_norm.weight", ones)
        w.add_tensor(f"blk.{i}.ffn_norm.weight", ones)
        w.add_tensor(f"blk.{i}.ffn_gate.weight", rand(ff, width))
        w.add_tensor(f"blk.{i}.ffn_up.weight", rand(ff, width))
        w.add_tensor(f"blk.{i}.ffn_down.weight", rand(width, ff))
        w.add_tensor(f"blk.{i}.post_ffw_norm.weight", ones)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    partial = a.out + ".part"
    try:
        subprocess.run([a.quantize, f16, partial, a.type.upper()], check=True, stdout=subprocess.DEVNULL)
    finally:
        os.remove(f16)
    os.replace(partial, a.out)


if __name__ == "__main__":
    main()
