/*
 * Turns request paths and local files into response data. For page assets, serve_asset resolves a
 * path to a key in an AssetSource, picks the type from key and bytes, and for HTML pages also
 * cleans the text and composes a policy. The source may be the compiled-in table or a map in
 * memory; both sit behind the same interface. For local files, local_file_response reads the first
 * bytes to find the type, parses the range header, then reads the wanted part. Failures come back
 * as empty optionals or error strings.
 */
#include "shell/assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "assets/serve.hpp"
#include "assets/table.hpp"
#include "util/log.hpp"

namespace qv::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The generated table compiled into the program.
class EmbeddedAssets final : public AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        return qv::assets::embedded_table().get(key);
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& [key, bytes] : qv::assets::embedded_table().entries()) out.emplace_back(key);
        return out;
    }
    std::vector<std::string> script_hashes(std::string_view key) const override {
        return qv::assets::embedded_table().script_hashes(key);
    }
};

// Owns its files and hashes. The global hashes apply to all keys, the page hashes only to the key
// they are stored under.
class MemoryAssets final : public AssetSource {
public:
    MemoryAssets(std::map<std::string, std::string> files, std::vector<std::string> global,
                 std::map<std::string, std::vector<std::string>> pages)
        : files_(std::move(files)), global_(std::move(global)), pages_(std::move(pages)) {}

    // Returns a copy, so a caller may move from the result without touching the stored file.
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& [k, v] : files_) out.push_back(k);
        return out;
    }
    // The global hashes come first, then those of the page. A key without an entry of its own
    // still gets the global ones, and duplicates are kept.
    std::vector<std::string> script_hashes(std::string_view key) const override {
        std::vector<std::string> out = global_;
        auto it = pages_.find(std::string(key));
        if (it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }

private:
    std::map<std::string, std::string> files_;
    std::vector<std::string> global_;
    std::map<std::string, std::vector<std::string>> pages_;
};

}  // namespace

std::string mime_type_for(std::string_view key, std::string_view body) {
    return qv::assets::content_type(key, body);
}

// `page` is a mutable reference, so the text to send is what it holds after this call, not before.
std::string served_policy(const CspDirectives& configured, const std::vector<std::string>& hashes,
                          std::string& page) {
    return qv::assets::compose_policy(configured, hashes, page);
}

std::optional<ServedAsset> serve_asset(const AssetSource& assets, std::string_view request_path,
                                       const CspDirectives& csp) {
    // A missing entry or one whose stream does not decode counts as absent.
    std::optional<std::string> body;
    std::string body_key;
    // Each key the resolver probes overwrites both body and body_key, so the bytes are fetched
    // once and kept. body_key is an owned copy because `k` is only a view.
    auto key = qv::assets::resolve_key(request_path, [&](std::string_view k) {
        body = assets.get(k);
        body_key = k;
        return body.has_value();
    });
    // The bytes held belong to the last key probed. Unless that is also the key resolved, they
    // would be another entry's content, so the request counts as not found.
    if (!key || !body || body_key != *key) return std::nullopt;

    // Braced initialisers run left to right, so the type is worked out from the body before the
    // body is moved away.
    ServedAsset served{*key, mime_type_for(*key, *body), std::move(*body), std::nullopt};
    if (ends_with(*key, ".html")) {
        // The clean-up must come before the policy, which is composed from the page text and may
        // change it; the other way round, the policy could describe a text that is not sent.
        served.body = qv::assets::sanitize_utf8(served.body);
        served.csp = served_policy(csp, assets.script_hashes(*key), served.body);
    }
    return served;
}

namespace {

// A position of a range: digits only; one too large to count stands for "past any file".
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, a digit 5
        // gives exactly the maximum and a digit 6 saturates. Once saturated it stays there, while
        // later characters are still checked for being digits.
        v = v > (most - digit) / 10 ? most : v * 10 + digit;
    }
    return v;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// An empty result has two meanings. With `*unsatisfiable` set, the range is well formed but
// selects nothing in the file; with it clear, the header is to be ignored and the whole file sent.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size, bool* unsatisfiable) {
    *unsatisfiable = false;
    header = trimmed(header);
    // Range units are matched without regard to case; any other unit is ignored.
    constexpr std::string_view unit = "bytes=";
    // The length test must come first, because std::equal reads as many characters from the header
    // as the unit has.
    if (header.size() < unit.size() ||
        !std::equal(unit.begin(), unit.end(), header.begin(),
                    [](char u, char h) { return u == std::tolower(static_cast<unsigned char>(h)); }))
        return std::nullopt;
    std::string_view spec = trimmed(header.substr(unit.size()));
    // A list of several ranges is ignored as a whole, which leads to a full response.
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = trimmed(spec.substr(0, dash));
    const std::string_view last = trimmed(spec.substr(dash + 1));
    // Suffix form, counting from the end: for 2000 bytes, "-500" gives offset 1500 and length 500,
    // while "-5000" is cut to the whole file. A lone "-" has no number and is ignored.
    if (first.empty()) {
        auto suffix = parse_number(last);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) {
            *unsatisfiable = true;
            return std::nullopt;
        }
        const std::uint64_t n = std::min(*suffix, size);
        return ByteRange{size - n, n};
    }
    auto start = parse_number(first);
    if (!start) return std::nullopt;
    std::optional<std::uint64_t> end;
    if (!last.empty()) {
        end = parse_number(last);
        // A reversed range such as "9-5" is ignored, not unsatisfiable, even when its start lies
        // past the end of the file.
        if (!end || *end < *start) return std::nullopt;
    }
    // Also catches an empty file, so `size - 1` below cannot wrap.
    if (*start >= size) {
        *unsatisfiable = true;
        return std::nullopt;
    }
    // Both ends are inclusive, hence the + 1: "0-499" of a 200-byte file stops at 199 and has
    // length 200.
    const std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    return ByteRange{*start, stop - *start + 1};
}

// Reads up to `length` bytes from `offset`. Reaching the end of the file early is not an error;
// the result is just shorter.
expected<std::string, std::string> read_file_range(const std::filesystem::path& file, std::uint64_t offset,
                                                   std::uint64_t length) {
    std::FILE* f = std::fopen(file.c_str(), "rbe");
    if (f == nullptr) return unexpected(std::string(std::strerror(errno)));
    std::string out;
    if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        // Saved first, since fclose may overwrite errno.
        const int error = errno;
        std::fclose(f);
        return unexpected(std::string(std::strerror(error)));
    }
    // The whole length is allocated before reading, so callers keep it within the file size, as
    // both calls below do.
    out.resize(length);
    const std::size_t got = std::fread(out.data(), 1, out.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return unexpected(std::string("input/output error"));
    // Drops the zero bytes that resize put after the data actually read.
    out.resize(got);
    return out;
}

// The extension decides first, without regard to case, so "a.MP3" is audio/mpeg whatever its
// content. Only names outside the table go on to mime_type_for with the leading bytes.
std::string local_file_type(const std::filesystem::path& file, std::string_view head) {
    std::string ext = file.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, std::string_view> media[] = {
        {".mp4", "audio/mp4"},     {".m4a", "audio/mp4"},        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},    {".flac", "audio/flac"},      {".ogg", "audio/ogg"},
        {".aac", "audio/aac"},     {".mkv", "video/x-matroska"}, {".webm", "audio/webm"},
        {".wma", "audio/x-ms-wma"}};
    for (const auto& [e, type] : media)
        if (ext == e) return std::string(type);
    return mime_type_for(file.string(), head);
}

// Sets the status only for 206 and 416; a whole-file answer keeps the default of
// LocalFileResponse. A header that parse_byte_range ignores is treated like an absent one.
expected<LocalFileResponse, std::string> local_file_response(const std::filesystem::path& file,
                                                             std::optional<std::string_view> range_header) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) return unexpected(ec.message());
    // At most 16 bytes, enough for the type check without loading the file; a smaller file gives
    // what it has.
    auto head = read_file_range(file, 0, std::min<std::uint64_t>(size, 16));
    if (!head) return unexpected(head.error());
    LocalFileResponse response;
    response.type = local_file_type(file, *head);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    bool unsatisfiable = false;
    auto range = range_header ? parse_byte_range(*range_header, size, &unsatisfiable) : std::nullopt;
    if (unsatisfiable) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return response;
    }
    const ByteRange wanted = range ? *range : ByteRange{0, size};
    auto body = read_file_range(file, wanted.offset, wanted.length);
    if (!body) return unexpected(body.error());
    response.body = std::move(*body);
    // The end in Content-Range is inclusive: offset 1500 and length 500 of 2000 give "bytes
    // 1500-1999/2000". A parsed range has at least one byte, so the subtraction cannot wrap.
    if (range) {
        response.status = 206;
        response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", wanted.offset,
                                                                   wanted.offset + wanted.length - 1, size));
    }
    return response;
}

std::unique_ptr<AssetSource> embedded_assets() { return std::make_unique<EmbeddedAssets>(); }

std::unique_ptr<AssetSource> memory_assets(std::map<std::string, std::string> files,
                                           std::vector<std::string> global_hashes,
                                           std::map<std::string, std::vector<std::string>> page_hashes) {
    return std::make_unique<MemoryAssets>(std::move(files), std::move(global_hashes), std::move(page_hashes));
}

// A small page that exercises the bridge in both directions. Its script awaits listen before it
// emits placeholder-echo, so its own event is not missed, and it invokes the command in between,
// so that status is filled, by result or by error, when the echo arrives and placeholder-ready is
// sent.
std::unique_ptr<AssetSource> placeholder_assets() {
    // The page script is a file (not inline) so the page policy admits it through 'self'.
    std::map<std::string, std::string> files{
        {"/index.html", R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvantelix v2</title>
<script src="/placeholder.js"></script></head>
<body><h1>Quorvantelix v2</h1>
<p>Status: <code id="status">calling&hellip;</code></p>
<p>Event: <code id="event">waiting&hellip;</code></p></body></html>
)"},
        {"/placeholder.js", R"JS((() => {
  const bridge = window.__QUORVANTELIX_INTERNALS__;
  const show = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };
  const start = async () => {
    let status = null;
    let event = null;
    await bridge.listen('placeholder-echo', (e) => {
      event = e.payload;
      show('event', JSON.stringify(e.payload));
      if (status !== null) bridge.emit('placeholder-ready', { status, event });
    });
    try {
      status = await bridge.invoke('get_transcription_status', {});
      show('status', JSON.stringify(status));
    } catch (err) {
      status = { error: err };
      show('status', 'rejected: ' + JSON.stringify(err));
    }
    await bridge.emit('placeholder-echo', { from: 'page' });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
)JS"},
    };
    return memory_assets(std::move(files));
}

}  // namespace qv::shell
