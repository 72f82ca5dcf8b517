/*
 * Serves files out of one read-only blob of Brotli streams. The AssetTable constructor indexes the
 * records by key, and get() finds a record, cuts its stream out of the blob and decodes it. The
 * table holds a reference and views instead of copies, so the TableData and the memory behind it
 * must outlive it.
 */
#include "assets/table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace qv::assets {

std::optional<std::string> brotli_decompress(std::string_view compressed, std::uint64_t size_hint) {
    constexpr std::size_t CHUNK = 4096;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    // The hint only sizes the reservation; the decoded length does not depend on it.
    out.reserve(std::max<std::uint64_t>(compressed.size(), size_hint));
    std::uint8_t buffer[CHUNK];
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t remaining = compressed.size();
    BrotliDecoderResult result;
    do {
        // Input is fed in 4 KiB slices, output drained through a 4 KiB buffer.
        std::size_t slice = std::min(remaining, CHUNK);
        std::size_t avail_in = slice;
        const std::uint8_t* in = next_in;
        // One slice can expand far beyond the buffer, so the decoder is called again with the same
        // input until it stops asking for room. 10000 bytes of output need at least three rounds.
        do {
            std::size_t avail_out = CHUNK;
            std::uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &avail_in, &in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(buffer), CHUNK - avail_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        std::size_t used = slice - avail_in;
        next_in += used;
        remaining -= used;
        // The decoder wants more but nothing is left, so the stream is cut short. Without this
        // exit the loop would feed empty slices forever. Empty input ends here as well.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && remaining == 0) break;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT);
    // Bytes left over after the end of the stream also count as failure.
    bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && remaining == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

AssetTable::AssetTable(const TableData& data) : data_(data) {
    index_.reserve(data.entries.size());
    // emplace keeps the first record of a repeated key.
    for (std::size_t i = 0; i < data.entries.size(); ++i) index_.emplace(data.entries[i].key, i);
    for (std::size_t i = 0; i < data.page_hashes.size(); ++i) pages_.emplace(data.page_hashes[i].key, i);
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const EntryRecord& e = data_.entries[it->second];
    // A record that reaches past the blob is treated as absent.
    if (e.offset + e.compressed_size > data_.blob.size()) return std::nullopt;
    auto bytes = brotli_decompress(data_.blob.substr(e.offset, e.compressed_size), e.size);
    // A stream that decodes to another length than recorded is rejected too.
    if (!bytes || bytes->size() != e.size) return std::nullopt;
    return bytes;
}

std::vector<std::pair<std::string_view, std::string_view>> AssetTable::entries() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(data_.entries.size());
    for (const auto& e : data_.entries) {
        // Unlike get(), this keeps a record that reaches past the blob, with empty bytes, so the
        // result has one item per record.
        std::string_view bytes = e.offset + e.compressed_size <= data_.blob.size()
                                     ? data_.blob.substr(e.offset, e.compressed_size)
                                     : "";
        out.emplace_back(e.key, bytes);
    }
    return out;
}

std::vector<std::string> AssetTable::script_hashes(std::string_view key) const {
    // The global hashes are returned for any key, even an unknown one; only the page's own depend
    // on the lookup.
    std::vector<std::string> out(data_.global_hashes.begin(), data_.global_hashes.end());
    if (auto it = pages_.find(key); it != pages_.end())
        for (auto h : data_.page_hashes[it->second].hashes) out.emplace_back(h);
    return out;
}

std::uint64_t AssetTable::compressed_bytes() const {
    std::uint64_t n = 0;
    for (const auto& e : data_.entries) n += e.compressed_size;
    return n;
}

std::uint64_t AssetTable::uncompressed_bytes() const {
    std::uint64_t n = 0;
    for (const auto& e : data_.entries) n += e.size;
    return n;
}

const AssetTable& embedded_table() {
    // Built on the first call; C++ makes this initialization happen once even when threads race
    // for it.
    static const AssetTable table(embedded_table_data());
    return table;
}

}  // namespace qv::assets
