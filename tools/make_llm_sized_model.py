#!/usr/bin/python3
"""Writes a random-weight GGUF model of a built-in model's published architecture, for benchmarks only.

    qwen35-2b  llama.cpp's "qwen35" (hybrid): 24 blocks of width 2048; every fourth block full
               attention (8 query heads of 256 with an output gate, 2 key/value heads, rotary on 64 of
               the 256 dimensions, sections 11/11/10), the other 18 gated delta-net linear attention
               (16 key and 16 value heads of 128, convolution kernel 4); feed-forward 6144; a
               vocabulary of 248,320 tokens; the output tied to the embedding; context 262,144.
    qwen35-4b  the same with 32 blocks of width 2560, 16 query and 4 key/value heads, linear
               attention of 16 key and 32 value heads, feed-forward 9216, tied output.
    qwen35-9b  32 blocks of width 4096, 16 query and 4 key/value heads, linear attention of 16 key
               and 32 value heads, feed-forward 12288, an output matrix of its own.
    gemma3-1b  llama.cpp's "gemma3": 26 blocks of width 1152, 4 query heads and 1 key/value head of
               256, feed-forward 6912, sliding window 512 (every sixth block global), a vocabulary of
               262,144 tokens, the output tied to the embedding, context 32,768.
    gemma3-4b  34 blocks of width 2560, 8 query and 4 key/value heads of 256, feed-forward 10240,
               sliding window 1024, context 131,072.

The file is written in f16 and then quantised with llama.cpp's own llama-quantize to the catalogue's
type (Q4_K_M for the qwen3.5 files and gemma-3 4B, Q8_0 for gemma-3 1B), so its tensors and size are
close to those of the catalogue's file. Every block of one kind holds the same random matrices (the
cost of computing with them does not depend on their values), so the generator needs little memory.

The weights are random: the output means nothing, only the cost of computing it does. The output
rows of the special, byte and control tokens are zero, so generation never stops early on an
end-of-text token (their logits, 0, lose to the largest random logit). The vocabulary is a
SentencePiece one with the chat markers of the built-in templates as control tokens, the printable
ASCII characters, and each word of bench/real_size/meeting_words.txt and of the summary pipeline's
prompts and templates (as written, lower case and capitalised) as one token, the rest filler tokens
"\u2581t<n>": text of those words costs about as many tokens as with the real vocabularies (one per
word, one per digit or punctuation mark; the real ones split rarer words in two or three).

    /usr/bin/python3 tools/make_llm_sized_model.py LLAMA_CPP_SOURCE OUTPUT.gguf qwen35-2b \\
        --quantize LLAMA_QUANTIZE --type q4_k_m
"""
import argparse
import os
import re
import subprocess
import sys

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# The words that are one token each: a meeting's, and those of the summary pipeline's prompts and templates.
WORD_SOURCES = ("bench/real_size/meeting_words.txt", "src/summary/processor/prompts.hpp",
                "src/summary/templates/types.cpp")

QWEN35 = {
    # blocks, width, heads, kv heads, head width, feed-forward, linear key heads, linear value heads,
    # linear head width, tied output
    "qwen35-2b": (24, 2048, 8, 2, 256, 6144, 16, 16, 128, True),
    "qwen35-4b": (32, 2560, 16, 4, 256, 9216, 16, 32, 128, True),
    "qwen35-9b": (32, 4096, 16, 4, 256, 12288, 16, 32, 128, False),
}
GEMMA3 = {
    # blocks, width, heads, kv heads, head width, feed-forward, context, window
    "gemma3-1b": (26, 1152, 4, 1, 256, 6912, 32768, 512),
    "gemma3-4b": (34, 2560, 8, 4, 256, 10240, 131072, 1024),
}
MARKERS = ("<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>", "<think>", "</think>")


def vocabulary(gguf, n_vocab: int):
    tokens, scores, types = [], [], []

    def add(text: str, kind, score: float = 0.0) -> None:
        tokens.append(text)
        scores.append(score)
        types.append(kind)

    add("<pad>", gguf.TokenType.CONTROL)
    add("<eos>", gguf.TokenType.CONTROL)
    add("<bos>", gguf.TokenType.CONTROL)
    add("<unk>", gguf.TokenType.UNKNOWN)
    for marker in MARKERS:
        add(marker, gguf.TokenType.CONTROL)
    for b in range(256):
        add(f"<0x{b:02X}>", gguf.TokenType.BYTE)
    first_text = len(tokens)
    seen = set()

    def add_text(text: str, score: float) -> None:
        if text not in seen:
            seen.add(text)
            add(text, gguf.TokenType.NORMAL, score)

    add_text("\u2581", -1.0)
    for c in range(33, 127):
        add_text(chr(c), -2.0)
    words = []
    for source in WORD_SOURCES:
        with open(os.path.join(ROOT, source), encoding="utf-8") as f:
            words += re.findall(r"[A-Za-z]+", f.read())
    for word in dict.fromkeys(words):
        for w in dict.fromkeys((word, word.lower(), word[:1].upper() + word[1:].lower())):
            # Every prefix is a token too, so the tokenizer's pairwise merges reach the whole word.
            for n in range(1, len(w) + 1):
                add_text("\u2581" + w[:n], float(n))
    n = 0
    while len(tokens) < n_vocab:
        add_text(f"\u2581t{n}", -100.0)
        n += 1
    return tokens, scores, types, first_text


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source")
    p.add_argument("out")
    p.add_argument("shape", choices=sorted([*QWEN35, *GEMMA3]))
    p.add_argument("--quantize", required=True, help="llama.cpp's llama-quantize")
    p.add_argument("--type", required=True, help="the catalogue's quantisation, e.g. q8_0 or q4_k_m")
    a = p.parse_args()
    sys.path.insert(0, os.path.join(a.source, "gguf-py"))
    import gguf  # noqa: E402

    rng = np.random.default_rng(1000)
    cache = {}

    def rand(rows: int, cols: int) -> np.ndarray:
        if (rows, cols) not in cache:
            m = rng.standard_normal((rows, cols), dtype=np.float32) * (1.0 / np.sqrt(cols))
            cache[(rows, cols)] = m.astype(np.float16)
        return cache[(rows, cols)]

    def ones(n: int) -> np.ndarray:
        return np.ones(n, dtype=np.float32)

    qwen = a.shape in QWEN35
    arch = "qwen35" if qwen else "gemma3"
    n_vocab = 248320 if qwen else 262144
    tokens, scores, types, first_text = vocabulary(gguf, n_vocab)

    f16 = a.out + ".f16.part"
    w = gguf.GGUFWriter(f16, arch)
    w.add_name(f"quorvantelix-sized-{a.shape}")
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(2)
    w.add_eos_token_id(1)
    w.add_unk_token_id(3)
    w.add_pad_token_id(0)
    w.add_add_bos_token(not qwen)
    w.add_add_eos_token(False)

    def dimensions(n_ctx: int, width: int, blocks: int, ff: int, heads: int, kv: int, head: int) -> None:
        w.add_context_length(n_ctx)
        w.add_embedding_length(width)
        w.add_block_count(blocks)
        w.add_feed_forward_length(ff)
        w.add_head_count(heads)
        w.add_head_count_kv(kv)
        w.add_key_length(head)
        w.add_value_length(head)

    def embedding(width: int) -> np.ndarray:
        e = (rng.standard_normal((n_vocab, width), dtype=np.float32) * (1.0 / np.sqrt(width))).astype(np.float16)
        e[:first_text] = 0
        return e

    if qwen:
        blocks, width, heads, kv, head, ff, lk, lv, lhead, tied = QWEN35[a.shape]
        dimensions(262144, width, blocks, ff, heads, kv, head)
        w.add_rope_freq_base(10000000.0)
        w.add_rope_dimension_count(head // 4)
        w.add_rope_dimension_sections([11, 11, 10, 0])
        w.add_ssm_conv_kernel(4)
        w.add_ssm_state_size(lhead)
        w.add_ssm_group_count(lk)
        w.add_ssm_time_step_rank(lv)
        w.add_ssm_inner_size(lhead * lv)
        w.add_full_attention_interval(4)
        key_dim, value_dim = lhead * lk, lhead * lv
        emb = embedding(width)
        w.add_tensor("token_embd.weight", emb)
        w.add_tensor("output_norm.weight", ones(width))
        if not tied:
            w.add_tensor("output.weight", emb)
        for i in range(blocks):
            b = f"blk.{i}."
            w.add_tensor(b + "attn_norm.weight", ones(width))
            w.add_tensor(b + "post_attention_norm.weight", ones(width))
            if (i + 1) % 4 == 0:
                w.add_tensor(b + "attn_q.weight", rand(heads * head * 2, width))
                w.add_tensor(b + "attn_k.weight", rand(kv * head, width))
                w.add_tensor(b + "attn_v.weight", rand(kv * head, width))
                w.add_tensor(b + "attn_output.weight", rand(width, heads * head))
                w.add_tensor(b + "attn_q_norm.weight", ones(head))
                w.add_tensor(b + "attn_k_norm.weight", ones(head))
            else:
                w.add_tensor(b + "attn_qkv.weight", rand(key_dim * 2 + value_dim, width))
                w.add_tensor(b + "attn_gate.weight", rand(value_dim, width))
                w.add_tensor(b + "ssm_conv1d.weight", rand(key_dim * 2 + value_dim, 4).astype(np.float32))
                w.add_tensor(b + "ssm_dt.bias", np.zeros(lv, dtype=np.float32))
                w.add_tensor(b + "ssm_a", -np.ones(lv, dtype=np.float32))
                w.add_tensor(b + "ssm_beta.weight", rand(lv, width))
                w.add_tensor(b + "ssm_alpha.weight", rand(lv, width))
                w.add_tensor(b + "ssm_norm.weight", ones(lhead))
                w.add_tensor(b + "ssm_out.weight", rand(width, value_dim))
            w.add_tensor(b + "ffn_gate.weight", rand(ff, width))
            w.add_tensor(b + "ffn_up.weight", rand(ff, width))
            w.add_tensor(b + "ffn_down.weight", rand(width, ff))
    else:
        blocks, width, heads, kv, head, ff, n_ctx, window = GEMMA3[a.shape]
        dimensions(n_ctx, width, blocks, ff, heads, kv, head)
        w.add_rope_freq_base(1000000.0)
        w.add_rope_freq_base_swa(10000.0)
        w.add_sliding_window(window)
        w.add_tensor("token_embd.weight", embedding(width))
        w.add_tensor("output_norm.weight", ones(width))
        for i in range(blocks):
            b = f"blk.{i}."
            w.add_tensor(b + "attn_norm.weight", ones(width))
            w.add_tensor(b + "attn_q.weight", rand(heads * head, width))
            w.add_tensor(b + "attn_k.weight", rand(kv * head, width))
            w.add_tensor(b + "attn_v.weight", rand(kv * head, width))
            w.add_tensor(b + "attn_q_norm.weight", ones(head))
            w.add_tensor(b + "attn_k_norm.weight", ones(head))
            w.add_tensor(b + "attn_output.weight", rand(width, heads * head))
            w.add_tensor(b + "post_attention_norm.weight", ones(width))
            w.add_tensor(b + "ffn_norm.weight", ones(width))
            w.add_tensor(b + "ffn_gate.weight", rand(ff, width))
            w.add_tensor(b + "ffn_up.weight", rand(ff, width))
            w.add_tensor(b + "ffn_down.weight", rand(width, ff))
            w.add_tensor(b + "post_ffw_norm.weight", ones(width))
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
