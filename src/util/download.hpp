#pragma once
// The one resumable download of a file, shared by every model download of the program.
//
//   qv::download::Target target;
//   target.url = url;
//   target.path = folder / "model.bin.part";
//   target.root = folder;                       // the file must stay inside it
//   target.size = 1'048'576;                    // exact, when the catalogue knows it
//   target.resume = true;                       // continue a shorter file with a range request
//   auto done = qv::download::fetch(*client, target, stop, hooks);
//
// Contract:
// - Every response is checked before a byte is written: a full answer must be 200 (with `resume`
//   and a known size, a 206 of the whole file too); a resumed one a 206 whose Content-Range starts
//   at the bytes on disk and ends at the known size, or a 200 that rewrites the file from its start;
//   a 416 reporting the known size is asked again without a range. A declared Content-Length must be the size
//   expected; `require_length` refuses a full answer without one (or shorter than `min_length`).
// - The body never passes the size expected (the known size, else the declared length): the piece
//   that would is not written. A body that ends short, or a file whose size on disk is not that
//   size afterwards, is refused.
// - With `sha256` (or `digest`) the digest covers the whole file: a resumed file's bytes on disk
//   are read into it first. A file whose digest is not the one expected is deleted.
// - Whatever ends a transfer (a failure, a stall, a cancellation) first writes out the bytes that
//   arrived, so a later run may resume from them or its caller may delete them: the downloader
//   itself deletes only a file of the wrong digest.
// - Errors are structured (`Error`): the caller gives each its own text.
// - `stop` is asked by every wait and before every write, and once more after the body has ended:
//   a cancellation that lands after the last piece still ends as Cancelled. `Waker::wake` makes the
//   running wait ask it at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/http_client.hpp"

namespace qv::download {

// ---- response checks ----

struct ContentRange {
    bool satisfied = false;  // false: the "bytes */total" form of a 416
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t total = 0;
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);
// An unsigned 64-bit decimal (one leading '+' allowed) or the standard integer-parse error text.
qv::expected<std::uint64_t, std::string> parse_u64_decimal(std::string_view text);

// The declared Content-Length; none when the head has none.
qv::expected<std::optional<std::uint64_t>, std::string> declared_content_length(const http::ResponseHead& r);
qv::expected<ContentRange, std::string> parse_content_range(std::string_view value);
// A 200 whose declared length (if any) is `expected_total`.
qv::expected<void, std::string> validate_full_response(const http::ResponseHead& r,
                                                       std::uint64_t expected_total);
// A 206 of exactly `expected_start`..`expected_total` - 1 out of `expected_total`.
qv::expected<void, std::string> validate_partial_response(const http::ResponseHead& r,
                                                          std::uint64_t expected_start,
                                                          std::uint64_t expected_total);
// A 416 reporting `expected_total` bytes.
qv::expected<void, std::string> validate_unsatisfied_response(const http::ResponseHead& r,
                                                              std::uint64_t expected_total);

// ---- the file being written ----

// Where the body goes. Each call answers 0 or the errno that stopped it.
class Sink {
public:
    virtual ~Sink() = default;
    // Opens `path`: appending to the existing file, or created private to the user / truncated.
    virtual int open(const std::filesystem::path& path, bool append) = 0;
    virtual int write(std::string_view bytes) = 0;
    // Writes out whatever is buffered.
    virtual int flush() = 0;
    // Makes the written bytes durable.
    virtual int sync() = 0;
    virtual void close() = 0;
};

// The file itself behind a buffer of `buffer_bytes` (0: written straight through).
std::unique_ptr<Sink> file_sink(std::size_t buffer_bytes);

// SHA-256 over pieces; lower-case hex.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Empty when the digest could not be computed.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes the running transfer's wait ask its `stop` at once; safe from any thread.
class Waker {
public:
    void wake();

private:
    friend class Attach;
    std::mutex mutex_;
    http::Transfer* transfer_ = nullptr;
};

// ---- the transfer ----

struct Target {
    std::string url;
    http::Headers headers;
    std::filesystem::path path;  // the file written
    // When set, `path` must resolve inside this folder.
    std::optional<std::filesystem::path> root;
    std::optional<std::uint64_t> size;  // exact, when known
    bool resume = false;                // continue a shorter file at `path` with a range request
    bool require_length = false;        // a full answer must declare its length...
    std::uint64_t min_length = 0;       // ...of at least this many bytes
    std::optional<std::string> sha256;  // the digest the file must have (lower-case hex)
    bool digest = false;                // compute the digest even when none is expected
    bool sync = false;                  // make the file durable before answering, kept bytes too
    std::size_t buffer_bytes = 0;
    // The writer; the file itself when empty.
    std::function<std::unique_ptr<Sink>()> sink;
};

struct Error {
    enum class Kind {
        Cancelled,
        Outside,      // `path` is not inside `root`
        Metadata,     // the file on disk could not be examined: `detail`, `after` the body or before
        Stalled,      // no byte for the client's no-data limit: `in_body` or before the head
        Unreachable,  // the request failed before its head: `detail`
        Status,       // a status the download does not take: `status`
        Response,     // the head does not describe the file expected: `detail`
        NoLength,     // `require_length` and no usable declared length
        WrongLength,  // the declared length is not the size: `declared`, `expected`; `detail` too
        Open,         // `err`, `append`
        Write,        // `err`
        Preserve,     // writing out the kept bytes failed: `err`, `when` (what ended the transfer)
        Stream,       // the body failed: `detail`
        Overlong,     // the body passed `expected` bytes
        Short,        // the body ended at `got` bytes of `expected`
        Flush,        // writing out (or syncing) at the end failed: `err`
        Stored,       // the file holds `got` bytes after the end, not `expected`
        Digest,       // the file's digest was `got_sha256`, not `expected_sha256`; the file was deleted
    };
    Error() = default;
    explicit Error(Kind k, std::string text = {}) : kind(k), detail(std::move(text)) {}

    Kind kind = Kind::Cancelled;
    std::string detail;
    long status = 0;
    int err = 0;
    bool append = false;
    bool in_body = false;
    bool after = false;
    const char* when =
        "";  // "during cancellation", "after timeout", "after stream error", "after overlong response"
    std::uint64_t declared = 0, expected = 0, got = 0;
    std::string got_sha256, expected_sha256;
};

struct Hooks {
    // Once the answer is accepted, before the file is opened: the bytes kept from an earlier run
    // (0 unless resumed) and the size expected (0 when unknown).
    std::function<void(std::uint64_t resumed_from, std::uint64_t total)> accepted;
    // After each piece is written: its length and the file's length so far.
    std::function<void(std::uint64_t piece, std::uint64_t file_bytes)> wrote;
    Waker* waker = nullptr;
};

struct Done {
    bool skipped = false;            // the file was already complete: no request was sent
    std::uint64_t size = 0;          // the file's length
    std::uint64_t resumed_from = 0;  // bytes kept from an earlier run
    std::string sha256;              // when `sha256` or `digest` asked for it
};

// Brings the file at `target.path` to completion; see the contract above. With `resume` and a file
// already of the known size, nothing is sent (a digest expected is still checked).
qv::expected<Done, Error> fetch(http::Client& client, const Target& target, const http::StopFn& stop,
                                const Hooks& hooks = {});

// Renames `from` over `to` and makes the rename durable (the folder synced); an I/O error text.
qv::expected<void, std::string> promote(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::download
