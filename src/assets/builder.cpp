/*
 * Turns a folder of web files into a sorted table of Brotli streams plus the script hashes a
 * Content-Security-Policy needs. build_table() walks the folder, hashes script files and the
 * inline scripts of HTML pages from their uncompressed bytes, then compresses each file. Inline
 * scripts are found by a small case-insensitive scan for script tags, not by a full HTML parser. A
 * failure the walk detects is returned as text in place of the table, so no partial table comes
 * back.
 */
#include "assets/builder.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace qv::assets {
namespace {

// Only the text is lowered, so `word` must be given in lower case; a capital in it would never
// match. A word that would run past the end counts as no match.
bool iequals_at(std::string_view s, std::size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

std::size_t ifind(std::string_view s, std::string_view word, std::size_t from) {
    for (std::size_t i = from; i + word.size() <= s.size(); ++i)
        if (iequals_at(s, i, word)) return i;
    return std::string_view::npos;
}

// Whether the attribute text of a start tag names a src attribute.
bool has_src_attribute(std::string_view attrs) {
    // Each round reads one name and steps over its value, so text inside values is never taken for
    // a name. Names are compared whole and in lower case: ` SRC=a.js` counts, while ` defer
    // data-src="a.js"` gives "defer" and "data-src" and does not.
    std::size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/'))
            ++i;
        std::size_t start = i;
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
               attrs[i] != '/')
            ++i;
        std::string name(attrs.substr(start, i - start));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name == "src") return true;
        while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                char q = attrs[i++];
                while (i < attrs.size() && attrs[i] != q) ++i;
                // Steps over the closing quote. If there was none, `i` ends one past the size, and
                // the bounds tests stop the loop before another read.
                ++i;
            } else {
                while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
            }
        }
        // A round that consumed nothing, as after trailing blanks, still has to advance so that
        // the loop ends.
        if (i == start) ++i;
    }
    return false;
}

// End of a start tag that begins at `from` (the '>' position), honouring quoted attribute values.
std::size_t tag_end(std::string_view s, std::size_t from) {
    // Holds the quote character that is open, or 0. In `<script data-a="x>y">` the first '>' is
    // skipped and the last one returned. The other kind of quote inside a value is plain text.
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (quote) {
            if (s[i] == quote) quote = 0;
        } else if (s[i] == '"' || s[i] == '\'') {
            quote = s[i];
        } else if (s[i] == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Three bytes become four characters, and a shorter tail is padded with '=' to a full group: "Man"
// gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". For "M" (77), 77 >> 2 is 19, 'T', and (77
// & 3) << 4 is 16, 'Q'.
std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: a 32-byte digest needs 34 / 3 * 4 = 44 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the cast to unsigned char, bytes from 0x80 up could be negative and index
        // outside the alphabet.
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]),
             b2 = static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[b0 >> 2];
        out += ALPHABET[((b0 & 3) << 4) | (b1 >> 4)];
        out += ALPHABET[((b1 & 15) << 2) | (b2 >> 6)];
        out += ALPHABET[b2 & 63];
    }
    if (i + 1 == bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        out += ALPHABET[b0 >> 2];
        out += ALPHABET[(b0 & 3) << 4];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        out += ALPHABET[b0 >> 2];
        out += ALPHABET[((b0 & 3) << 4) | (b1 >> 4)];
        out += ALPHABET[(b1 & 15) << 2];
        out += '=';
    }
    return out;
}

// The single quotes are part of the CSP syntax. A browser hashes the exact script text, so the
// input must be byte for byte what is served; one changed blank gives another hash.
std::string script_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return "'sha256-" + base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

// For `<script src="a.js"></script><SCRIPT>x()</SCRIPT>` the result is just "x()". Texts keep
// their blanks and line breaks because the hash covers them.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
        std::size_t after = pos + 7;
        // "<scripts" or "<script-x" is another element.
        if (after < html.size() && !std::isspace(static_cast<unsigned char>(html[after])) &&
            html[after] != '>' && html[after] != '/') {
            pos = after;
            continue;
        }
        std::size_t end = tag_end(html, after);
        // A tag that never closes ends the scan, and the scripts found before it are still
        // returned.
        if (end == std::string_view::npos) break;
        std::size_t close = ifind(html, "</script", end + 1);
        if (close == std::string_view::npos) break;
        if (!has_src_attribute(html.substr(after, end - after)))
            out.emplace_back(html.substr(end + 1, close - end - 1));
        // 8 is the length of "</script". Going on behind the closing tag keeps a "<script" inside
        // a script's text from being read as a new element.
        pos = close + 8;
    }
    return out;
}

std::string brotli_compress(std::string_view bytes, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    // `size` went in as the capacity of the buffer and came back as the length written, so the
    // unused tail is cut off. An encoder failure has already returned an empty string.
    out.resize(size);
    return out;
}

bool is_page_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

expected<BuiltTable, std::string> build_table(const std::filesystem::path& folder, int quality) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return unexpected(fmt::format("{} is not a folder", folder.string()));
    BuiltTable table;
    std::vector<std::pair<std::string, std::string>> script_hashes;  // key, hash
    for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) return unexpected(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // A file that could not be opened has its fail bit set and is reported here. An empty file
        // passes, since copying nothing marks only `buffer` as failed, and becomes an entry of
        // size 0.
        if (!in && !in.eof()) return unexpected(fmt::format("cannot read {}", it->path().string()));
        std::string bytes = std::move(buffer).str();
        std::string key(1, '/');
        // generic_string() writes '/' on every platform, so a file css/a.css gets the key
        // "/css/a.css", the form that request paths are matched against.
        key += fs::relative(it->path(), folder).generic_string();
        if (is_page_script(key)) script_hashes.emplace_back(key, script_hash(bytes));
        if (key.ends_with(".html")) {
            // Indexing the map creates the record even when the page has no inline script, so each
            // HTML page appears in it.
            auto& hashes = table.page_hashes[key];
            for (const auto& script : inline_scripts(bytes)) hashes.push_back(script_hash(script));
        }
        std::string compressed = brotli_compress(bytes, quality);
        if (compressed.empty() && !bytes.empty()) return unexpected(fmt::format("cannot compress {}", key));
        // The key is moved away here, so hashing and error messages that use it have to come
        // earlier.
        table.entries.push_back({std::move(key), std::move(compressed), bytes.size()});
    }
    // When listing fails, the iterator becomes the end iterator and the loop simply stops; without
    // this test a half-read folder would pass as complete.
    if (ec) return unexpected(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
    if (table.entries.empty()) return unexpected(fmt::format("{} holds no files", folder.string()));
    // Directory iteration has no specified order, so sorting is what makes the table repeatable.
    std::sort(table.entries.begin(), table.entries.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    // The global list follows the key order too, so the same export gives the same table.
    std::sort(script_hashes.begin(), script_hashes.end());
    // The keys served only to order the hashes and are dropped here.
    for (auto& [key, hash] : script_hashes) table.global_hashes.push_back(std::move(hash));
    return table;
}

}  // namespace qv::assets
