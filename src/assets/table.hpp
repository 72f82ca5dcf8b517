#pragma once
// The embedded frontend at run time: a read-only table from URL path ("/index.html") to one Brotli
// stream per file, with the global page-script hashes and each HTML page's inline-script hashes.
// Nothing is cached: every get() decompresses its entry anew.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::assets {

struct EntryRecord {
    std::string_view key;
    std::uint64_t offset;  // into the blob
    std::uint64_t compressed_size;
    std::uint64_t size;
};

struct PageHashRecord {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

// Views over the generated data (or over a table built in memory by tests).
struct TableData {
    std::span<const EntryRecord> entries;
    std::string_view blob;
    std::span<const std::string_view> global_hashes;
    std::span<const PageHashRecord> page_hashes;
};

// The table compiled into this program.
const TableData& embedded_table_data();

// Decodes one Brotli stream; nothing when it does not decode completely.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::uint64_t size_hint = 0);

class AssetTable {
public:
    explicit AssetTable(const TableData& data);

    // The decompressed bytes of `key`; nothing when absent or when its stream does not decode.
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const { return index_.contains(key); }
    // Every key with its compressed bytes, in key order.
    std::vector<std::pair<std::string_view, std::string_view>> entries() const;
    // The global script hashes followed by the page's own (none for keys that are not HTML pages).
    std::vector<std::string> script_hashes(std::string_view key) const;

    std::uint64_t compressed_bytes() const;
    std::uint64_t uncompressed_bytes() const;

private:
    const TableData& data_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::unordered_map<std::string_view, std::size_t> pages_;
};

// The embedded table, built once.
const AssetTable& embedded_table();

}  // namespace qv::assets
