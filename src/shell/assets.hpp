#pragma once
// The embedded frontend as the shell sees it: a read-only table of files keyed by URL path
// ("/index.html"), and the request resolution and served policy both front doors share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/serve.hpp"
#include "util/expected.hpp"

namespace qv::shell {

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The decoded bytes of `key`; nothing when absent or when the entry does not decode.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // Every key the table holds.
    virtual std::vector<std::string> keys() const = 0;
    // CSP source expressions ("'sha256-...'") that the served policy of `key` admits: the global
    // script hashes followed by the page's own (empty for non-HTML keys).
    virtual std::vector<std::string> script_hashes(std::string_view key) const = 0;
};

// The content security policy: directive name -> sources, in the order they are written.
using CspDirectives = qv::assets::CspDirectives;

struct ServedAsset {
    std::string key;  // the resolved entry, e.g. "/settings.html"
    std::string mime_type;
    std::string body;
    std::optional<std::string> csp;  // the Content-Security-Policy header of HTML pages
};

// Resolves a request path below the app origin (query and fragment already cut or not) to an
// entry: "/" and "" are "/index.html"; "/x" tries "/x", "/x.html", "/x/index.html", then falls back
// to "/index.html". Nothing when even "/index.html" is absent.
std::optional<ServedAsset> serve_asset(const AssetSource& assets, std::string_view request_path,
                                       const CspDirectives& csp);

// The content type of a resolved key and its bytes.
std::string mime_type_for(std::string_view key, std::string_view body);

// The served policy text of an HTML page: the configured directives with script-src completed
// from the hashes; `page` has its nonce placeholders replaced in place.
std::string served_policy(const CspDirectives& csp, const std::vector<std::string>& hashes,
                          std::string& page);

// Local files of the asset protocol. The player seeks, so a request may name one byte range
// ("bytes=a-b", "bytes=a-" or "bytes=-n"); only those bytes are read.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
// The one range a Range header asks of a file of `size` bytes, its end cut to the file's: nothing
// for a header that is not a valid byte range (another unit, an end before its start) or that this
// server does not honour (several ranges): the whole file is served; `unsatisfiable` when the range
// starts past the file's end, or is empty (416).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size, bool* unsatisfiable);
// `length` bytes from `offset`; the system's error text when the file cannot be read.
expected<std::string, std::string> read_file_range(const std::filesystem::path& file, std::uint64_t offset,
                                                   std::uint64_t length);
// The content type of a local file: audio and video by extension, else as for embedded entries
// (`head`: its first bytes).
std::string local_file_type(const std::filesystem::path& file, std::string_view head);

// The answer of the window's asset scheme for a file inside the scope: 200 with the whole file,
// 206 with the one range a Range header names, 416 for a range past the end.
struct LocalFileResponse {
    int status = 200;
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};
expected<LocalFileResponse, std::string> local_file_response(const std::filesystem::path& file,
                                                             std::optional<std::string_view> range_header);

// The web frontend compiled into the program.
std::unique_ptr<AssetSource> embedded_assets();

// The placeholder frontend used until the real web UI is embedded: one page that calls a command
// and shows an event.
std::unique_ptr<AssetSource> placeholder_assets();

// A table over plain in-memory files (tests, the placeholder).
std::unique_ptr<AssetSource> memory_assets(std::map<std::string, std::string> files,
                                           std::vector<std::string> global_hashes = {},
                                           std::map<std::string, std::vector<std::string>> page_hashes = {});

}  // namespace qv::shell
