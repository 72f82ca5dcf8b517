#pragma once
// Build-time side of the embedded frontend: turns an export folder into compressed entries and the
// two script-hash tables. Used by the asset-table generator (tools/asset_gen) and by tests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::assets {

// The CSP source expression of a script text: "'sha256-" + Base64(SHA-256(text)) + "'".
std::string script_hash(std::string_view text);

std::string base64(std::string_view bytes);

// The texts of the inline script elements (no src attribute) of an HTML page, in document order.
std::vector<std::string> inline_scripts(std::string_view html);

// One Brotli stream (22-bit window) of `bytes`.
std::string brotli_compress(std::string_view bytes, int quality = 11);

// True for the files the global script-hash list covers.
bool is_page_script(std::string_view key);

struct BuiltEntry {
    std::string key;  // "/" + the file's path below the export folder
    std::string compressed;
    std::uint64_t size = 0;  // uncompressed
};

struct BuiltTable {
    std::vector<BuiltEntry> entries;  // sorted by key
    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;  // HTML key -> inline script hashes
};

// Reads every regular file below `folder`. Fails on an unreadable file or an empty folder.
expected<BuiltTable, std::string> build_table(const std::filesystem::path& folder, int quality = 11);

}  // namespace qv::assets
