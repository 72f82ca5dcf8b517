/*
 * Downloads one URL into a file, resuming a partial one when its final size is known, and checks
 * the answer's headers, the byte count and optionally a SHA-256. fetch looks at the file on disk,
 * then Run::request sends the request and settles whether to append, Run::body streams chunks into
 * a Sink, and Run::finish flushes, closes and verifies. These steps share the state in Run and
 * must go in that order, because body relies on the append flag and digest prefix that request
 * prepares. promote is a separate step that renames a file into place.
 */
#include "util/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/private_folder.hpp"

namespace qv::download {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Response checks

std::string status_text(long status) { return qv::http::status_line(static_cast<int>(status)); }

// Accepts one leading "+" and decimal digits. Scanning goes on after an overflow, so a bad
// character further along is reported as an invalid digit rather than as a number too large.
qv::expected<std::uint64_t, std::string> parse_u64_decimal(std::string_view s) {
    if (s.empty()) return qv::unexpected(std::string("cannot parse integer from empty string"));
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return qv::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return qv::unexpected(std::string("invalid digit found in string"));
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps: with v = 1844674407370955161 a final digit 5
        // still fits and gives UINT64_MAX, while 6 sets overflow.
        if (v > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (overflow) return qv::unexpected(std::string("number too large to fit in target type"));
    return v;
}

namespace {

// Tab and 0x20 to 0x7E pass; other control characters, 0x7F and bytes from 0x80 up do not. An
// empty value passes here and is left for the number parser to refuse.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

constexpr const char* HEADER_TO_STR = "failed to convert header to a str";

// A declared Content-Length must be `expected` bytes; "<what> declared N bytes, expected M" otherwise.
qv::expected<void, std::string> check_declared_length(const http::ResponseHead& r, std::uint64_t expected,
                                                      std::string_view what) {
    auto declared = declared_content_length(r);
    if (!declared) return qv::unexpected(declared.error());
    // An answer without Content-Length passes, as a chunked one carries none; the body's byte
    // count is then what catches a wrong size.
    if (*declared && **declared != expected)
        return qv::unexpected(fmt::format("{} declared {} bytes, expected {}", what, **declared, expected));
    return {};
}

// The Content-Range of an answer that must have `status`: "Expected <kind> response, received
// <status>" for another, "<what> is missing Content-Range" when it has none.
qv::expected<ContentRange, std::string> answered_range(const http::ResponseHead& r, long status,
                                                       std::string_view kind, std::string_view what) {
    if (r.status != status)
        return qv::unexpected(fmt::format("Expected {} response, received {}", kind, status_text(r.status)));
    auto header = r.header("Content-Range");
    if (!header) return qv::unexpected(fmt::format("{} is missing Content-Range", what));
    return parse_content_range(*header);
}

}  // namespace

// Has three outcomes that callers must tell apart: an error for an unreadable header, an empty
// optional when there is none, and the number. Hence the double dereference at the call sites.
qv::expected<std::optional<std::uint64_t>, std::string> declared_content_length(const http::ResponseHead& r) {
    auto v = r.header("Content-Length");
    if (!v) return std::optional<std::uint64_t>{};
    if (!visible_ascii(*v))
        return qv::unexpected(fmt::format("Invalid Content-Length header encoding: {}", HEADER_TO_STR));
    auto n = parse_u64_decimal(*v);
    if (!n) return qv::unexpected(fmt::format("Invalid Content-Length header: {}", n.error()));
    return std::optional<std::uint64_t>(*n);
}

qv::expected<ContentRange, std::string> parse_content_range(std::string_view value) {
    if (!visible_ascii(value))
        return qv::unexpected(fmt::format("Invalid Content-Range header encoding: {}", HEADER_TO_STR));
    if (value.substr(0, 6) != "bytes ")
        return qv::unexpected(fmt::format("Content-Range must use bytes: {}", value));
    const std::string_view rest = value.substr(6);
    if (rest.substr(0, 2) == "*/") {
        auto total = parse_u64_decimal(rest.substr(2));
        if (!total)
            return qv::unexpected(fmt::format("Invalid unsatisfied Content-Range total: {}", total.error()));
        return ContentRange{false, 0, 0, *total};
    }
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return qv::unexpected(fmt::format("Malformed Content-Range: {}", rest));
    const std::string_view range = rest.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return qv::unexpected(fmt::format("Malformed Content-Range range: {}", rest));
    auto start = parse_u64_decimal(range.substr(0, dash));
    if (!start) return qv::unexpected(fmt::format("Invalid Content-Range start: {}", start.error()));
    auto end = parse_u64_decimal(range.substr(dash + 1));
    if (!end) return qv::unexpected(fmt::format("Invalid Content-Range end: {}", end.error()));
    auto total = parse_u64_decimal(rest.substr(slash + 1));
    if (!total) return qv::unexpected(fmt::format("Invalid Content-Range total: {}", total.error()));
    if (*start > *end) return qv::unexpected(fmt::format("Content-Range start exceeds end: {}", rest));
    return ContentRange{true, *start, *end, *total};
}

qv::expected<void, std::string> validate_full_response(const http::ResponseHead& r,
                                                       std::uint64_t expected_total) {
    if (r.status != 200)
        return qv::unexpected(fmt::format("Expected full 200 response, received {}", status_text(r.status)));
    return check_declared_length(r, expected_total, "Full response");
}

qv::expected<void, std::string> validate_partial_response(const http::ResponseHead& r,
                                                          std::uint64_t expected_start,
                                                          std::uint64_t expected_total) {
    auto range = answered_range(r, 206, "partial 206", "Partial response");
    if (!range) return qv::unexpected(range.error());
    if (!range->satisfied)
        return qv::unexpected(std::string("Partial response has an unsatisfied Content-Range"));
    // Range ends are inclusive, so the last byte of a 1000-byte file is 999. A total of zero would
    // wrap here, so it gets 0 and is then refused by the condition below.
    const std::uint64_t last = expected_total == 0 ? 0 : expected_total - 1;
    if (range->start != expected_start || range->end != last || range->total != expected_total ||
        expected_total == 0) {
        return qv::unexpected(fmt::format("Partial response range {}-{} / {} does not match {}-{} / {}",
                                          range->start, range->end, range->total, expected_start, last,
                                          expected_total));
    }
    if (range->end - range->start == UINT64_MAX)
        return qv::unexpected(std::string("Partial response range length overflow"));
    // Content-Length counts only the bytes of this part: resuming at 400 of 1000 must declare 999
    // - 400 + 1 = 600, not 1000.
    return check_declared_length(r, range->end - range->start + 1, "Partial response");
}

qv::expected<void, std::string> validate_unsatisfied_response(const http::ResponseHead& r,
                                                              std::uint64_t expected_total) {
    auto range = answered_range(r, 416, "range-not-satisfiable 416", "416 response");
    if (!range) return qv::unexpected(range.error());
    if (range->satisfied) return qv::unexpected(std::string("416 response has a satisfied Content-Range"));
    // The server's total must equal the known size; otherwise the resource is not the one this
    // download began with, and request does not start over.
    if (range->total != expected_total)
        return qv::unexpected(
            fmt::format("416 response reports {} total bytes, expected {}", range->total, expected_total));
    return {};
}

// ---------------------------------------------------------------------------------------------
// The file, the digest, the waker

namespace {

// Gathers small chunks and writes them in larger pieces. Bytes accepted by write reach the file
// only through flush, so the order is open, write, flush, sync if wanted, close. Errors come back
// as errno values, 0 meaning success.
class FileSink final : public Sink {
public:
    explicit FileSink(std::size_t capacity) : capacity_(capacity) { buf_.reserve(capacity); }
    ~FileSink() override { close(); }
    int open(const fs::path& path, bool append) override {
        // Append mode has no O_CREAT: it continues a file that fetch has already measured, and
        // fails if that file has since gone. The other mode truncates, so the old content is lost
        // from here on.
        fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                     : qv::fsx::open_private_file(path, O_WRONLY | O_TRUNC);
        return fd_ < 0 ? errno : 0;
    }
    int write(std::string_view bytes) override {
        // With capacity 8 and 5 bytes held, a 4-byte piece first flushes the 5 and is then
        // buffered. A following 10-byte piece flushes those 4 and goes straight to the file, which
        // keeps the order and never grows the buffer past its capacity.
        if (buf_.size() + bytes.size() > capacity_) {
            if (int e = flush()) return e;
            if (bytes.size() >= capacity_) return qv::fsx::write_all(fd_, bytes);
        }
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        return 0;
    }
    int flush() override {
        const int e = qv::fsx::write_all(fd_, std::string_view(buf_.data(), buf_.size()));
        // Cleared even after a failed write, so a later flush does not write the same bytes a
        // second time.
        buf_.clear();
        return e;
    }
    // fsync covers what has reached the descriptor, not what is still in buf_, so flush has to
    // come first.
    int sync() override { return ::fsync(fd_) == 0 ? 0 : errno; }
    void close() override {  // whatever is still buffered is dropped
        if (fd_ >= 0) ::close(fd_);
        // Marks the file closed, so the destructor does not close the same descriptor number again
        // after an explicit close.
        fd_ = -1;
        buf_.clear();
    }

private:
    std::size_t capacity_;
    int fd_ = -1;
    std::vector<char> buf_;
};

}  // namespace

std::unique_ptr<Sink> file_sink(std::size_t buffer_bytes) { return std::make_unique<FileSink>(buffer_bytes); }

// Owns the OpenSSL context. When it could not be allocated, update does nothing and hex returns an
// empty string.
struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (impl_->ctx != nullptr) EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }
void Sha256::update(std::string_view data) {
    if (impl_->ctx != nullptr) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}
// Finalises the context, so it can be called once, after the last update. Two hex digits per byte
// give 64 lower-case characters.
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (impl_->ctx == nullptr || EVP_DigestFinal_ex(impl_->ctx, digest, &len) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Calls the transfer with the mutex held: Attach needs the same mutex to withdraw the pointer, so
// the transfer cannot be destroyed in the middle of this call. With no transfer attached, nothing
// happens.
void Waker::wake() {
    std::lock_guard lock(mutex_);
    if (transfer_ != nullptr) transfer_->wake();
}

// Shows the waker the running transfer for as long as it lives.
class Attach {
public:
    Attach(Waker* waker, http::Transfer& transfer) : waker_(waker) { set(&transfer); }
    ~Attach() { set(nullptr); }
    Attach(const Attach&) = delete;
    Attach& operator=(const Attach&) = delete;

private:
    // A null waker is allowed and makes attaching a no-op. Taking the lock means that ~Attach
    // waits for a wake in progress on another thread.
    void set(http::Transfer* t) {
        if (waker_ == nullptr) return;
        std::lock_guard lock(waker_->mutex_);
        waker_->transfer_ = t;
    }
    Waker* waker_;
};

// ---------------------------------------------------------------------------------------------
// The transfer

namespace {

using Kind = Error::Kind;
using Fail = qv::unexpected<Error>;

// These helpers return the bare unexpected value, which converts to whichever expected type the
// calling function returns, whatever its success type.
Fail fail(Kind kind) { return Fail(Error{kind}); }
Fail fail_text(Kind kind, std::string detail) {
    Error e{kind};
    e.detail = std::move(detail);
    return Fail(std::move(e));
}
Fail fail_errno(Kind kind, int err) {
    Error e{kind};
    e.err = err;
    return Fail(std::move(e));
}

Fail fail_sizes(Kind kind, std::uint64_t got, std::uint64_t expected) {
    Error e{kind};
    e.got = got;
    e.expected = expected;
    return Fail(std::move(e));
}
std::string errno_message(int e) { return std::error_code(e, std::generic_category()).message(); }

// `done`, unless the file's digest is not the one expected: then the file is deleted.
qv::expected<Done, Error> checked_digest(const Target& target, Done done) {
    // The comparison is on exact text, and hex writes lower case, so the expected digest has to be
    // lower case too.
    if (!target.sha256 || done.sha256 == *target.sha256) return done;
    std::error_code ec;
    // Without the removal a bad file of full size would stay, and each later resuming fetch would
    // stop at its digest instead of downloading again. A failure to remove is ignored, as the
    // digest error is returned either way.
    fs::remove(target.path, ec);
    Error e{Kind::Digest};
    e.got_sha256 = done.sha256;
    e.expected_sha256 = *target.sha256;
    return Fail(std::move(e));
}

// Leaves `a` untouched and returns false when the sum would not fit.
bool add_checked(std::uint64_t& a, std::uint64_t b) {
    if (a > UINT64_MAX - b) return false;
    a += b;
    return true;
}

// Feeds the file's first `bytes` bytes into `digest`; an errno or 0.
int digest_prefix(const fs::path& path, std::uint64_t bytes, Sha256& digest) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::vector<char> buf(1 << 20);
    int err = 0;
    while (bytes > 0) {
        // Reads blocks of up to 1 MiB and never asks for more than is left of `bytes`, so data
        // beyond the measured prefix stays out of the digest.
        const ssize_t n =
            ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;  // a file shorter than it was a moment ago
            break;
        }
        digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        bytes -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return err;
}

// One run of `fetch`: the request, the checks of its answer and the body.
struct Run {
    Run(http::Client& c, const Target& t, const http::StopFn& s, const Hooks& h)
        : client(c), target(t), stop(s), hooks(h) {}
    http::Client& client;
    // Run only borrows these four, so they must outlive it; fetch keeps it on its own stack for
    // that long.
    const Target& target;
    const http::StopFn& stop;
    const Hooks& hooks;
    // The size found on disk, even when it is larger than the target. It counts as kept data only
    // once append is true.
    std::uint64_t existing = 0;
    // Set by fetch only for a known size with 0 < existing < size, which is why request may
    // dereference target.size whenever this has a value.
    std::optional<std::uint64_t> resume_from;
    std::optional<std::uint64_t> expected;  // the size the file must reach
    // Becomes true only after a matching 206. With any other accepted answer the file is truncated
    // and written from its start.
    bool append = false;
    Sha256 digest;
    // The initialiser reads target, so it has to stay declared after it: members are initialised
    // in declaration order.
    bool hashing = target.sha256.has_value() || target.digest;

    // Starts the request and waits for the final answer's head.
    qv::expected<std::unique_ptr<http::Transfer>, Error> open(std::optional<std::uint64_t> from,
                                                              http::ResponseHead& head) {
        http::Request request;
        request.url = target.url;
        request.headers = target.headers;
        request.resume_from = from;
        auto t = std::make_unique<http::Transfer>(client, std::move(request));
        // Declared after the transfer, so it is destroyed first and the waker never points to a
        // transfer that a failed request has already freed.
        Attach attached(hooks.waker, *t);
        auto h = t->wait_head(stop);
        if (!h) {
            if (h.error().kind == http::TransferError::Kind::Cancelled) return fail(Kind::Cancelled);
            if (h.error().kind == http::TransferError::Kind::Stalled) return fail(Kind::Stalled);
            return fail_text(Kind::Unreachable, h.error().detail);
        }
        head = std::move(*h);
        return t;
    }

    // A full answer: its status, then its declared length against what is required.
    qv::expected<void, Error> accept_full(const http::ResponseHead& head) {
        // A 206 can also carry the whole file. It is taken as a full body only when its range runs
        // from 0 to the last byte of the known size.
        if (head.status == 206 && target.resume && target.size) {
            if (auto r = validate_partial_response(head, 0, *target.size); !r)
                return fail_text(Kind::Response, r.error());
            expected = target.size;
            return {};
        }
        if (head.status != 200) {
            Error e{Kind::Status};
            e.status = head.status;
            return Fail(std::move(e));
        }
        auto declared = declared_content_length(head);
        // Tested before the parse error below, so when a length is required an unreadable header
        // counts as no length; otherwise it is reported as a bad response.
        if (target.require_length && (!declared || !*declared || **declared < target.min_length))
            return fail(Kind::NoLength);
        if (!declared) return fail_text(Kind::Response, declared.error());
        if (*declared && target.size && **declared != *target.size) {
            Error e{Kind::WrongLength};
            e.declared = **declared;
            e.expected = *target.size;
            e.detail = fmt::format("Full response declared {} bytes, expected {}", e.declared, e.expected);
            return Fail(std::move(e));
        }
        // The caller's size wins over the declared one. With neither, expected stays empty and the
        // size comparisons in body and finish are skipped.
        expected = target.size ? target.size : *declared;
        return {};
    }

    qv::expected<std::unique_ptr<http::Transfer>, Error> request();
    qv::expected<Done, Error> body(http::Transfer& transfer);
    qv::expected<Done, Error> finish(Sink& out, std::uint64_t written);
};

// Sends the request (with a range when resuming) and accepts its answer.
qv::expected<std::unique_ptr<http::Transfer>, Error> Run::request() {
    http::ResponseHead head;
    auto opened = open(resume_from, head);
    if (!opened) return opened;
    auto transfer = std::move(*opened);
    // With 400 of 1000 bytes on disk, a 206 must cover 400-999/1000 and is appended. A 416 leads
    // to a second request without a range. A 200 means the range was not honoured, so it goes to
    // accept_full and the file is rewritten.
    if (resume_from && head.status == 206) {
        if (auto r = validate_partial_response(head, existing, *target.size); !r)
            return fail_text(Kind::Response, r.error());
        append = true;
        expected = target.size;
    } else if (resume_from && head.status == 416) {
        if (auto r = validate_unsatisfied_response(head, *target.size); !r)
            return fail_text(Kind::Response, r.error());
        // The refused transfer is destroyed before the second request starts. append stays false,
        // so the bytes on disk are replaced by the full answer.
        transfer.reset();
        auto again = open(std::nullopt, head);
        if (!again) return again;
        transfer = std::move(*again);
        if (auto r = validate_full_response(head, *target.size); !r)
            return fail_text(Kind::Response, r.error());
        expected = target.size;
    } else if (auto r = accept_full(head); !r) {
        return qv::unexpected(r.error());
    }
    if (append && hashing) {
        // The digest covers the whole file and depends on byte order, so the kept prefix goes in
        // before body adds the first new chunk. Reading it only now spares the work when the
        // server does not resume.
        if (int e = digest_prefix(target.path, existing, digest))
            return fail_text(Kind::Metadata, errno_message(e));
    }
    // The hook gets the bytes already in place and the final size, where 0 stands for an unknown
    // size.
    if (hooks.accepted) hooks.accepted(append ? existing : 0, expected.value_or(0));
    return transfer;
}

// Streams the body into the file; every way out but success writes out what arrived first.
qv::expected<Done, Error> Run::body(http::Transfer& transfer) {
    // Between the request and this point no transfer is attached to the waker, so a stop raised
    // meanwhile is caught here, before the file is opened.
    if (stop && stop()) return fail(Kind::Cancelled);
    auto out = target.sink ? target.sink() : file_sink(target.buffer_bytes);
    // Opening waits until the answer is accepted, so a refused answer leaves an existing partial
    // file as it was.
    if (int e = out->open(target.path, append)) {
        Error err{Kind::Open};
        err.err = e;
        err.append = append;
        return Fail(std::move(err));
    }
    // The bytes that arrived are written out (and made durable where the file is) before the error.
    const auto ended = [&](Error e, const char* when) -> Fail {
        // Flushing keeps the progress made, so a later fetch can resume from it. If that fails,
        // the Preserve error replaces the original one, and `when` tells which situation it came
        // from.
        int f = out->flush();
        if (f == 0 && target.sync) f = out->sync();
        if (f != 0) {
            Error p{Kind::Preserve};
            p.err = f;
            p.when = when;
            return Fail(std::move(p));
        }
        return Fail(std::move(e));
    };
    Attach attached(hooks.waker, transfer);
    // Counts from the start of the file, not of this answer, so it can be compared with expected
    // directly after a resume.
    std::uint64_t written = append ? existing : 0;
    std::string chunk;
    http::TransferError error;
    for (;;) {
        switch (transfer.next(chunk, error, stop)) {
            case http::Transfer::Item::Error:
                if (error.kind == http::TransferError::Kind::Cancelled)
                    return ended(Error{Kind::Cancelled}, "during cancellation");
                if (error.kind == http::TransferError::Kind::Stalled) {
                    Error e{Kind::Stalled};
                    e.in_body = true;
                    return ended(std::move(e), "after timeout");
                }
                return ended(Error{Kind::Stream, error.detail}, "after stream error");
            case http::Transfer::Item::Chunk: {
                std::uint64_t next = written;
                // Checked before writing, so excess never reaches the file: with 900 of 1000
                // written, a 150-byte chunk would make 1050 and ends the run with the file still
                // at 900.
                if (!add_checked(next, chunk.size()) || (expected && next > *expected)) {
                    Error e{Kind::Overlong};
                    e.expected = expected.value_or(0);
                    return ended(std::move(e), "after overlong response");
                }
                if (stop && stop()) return ended(Error{Kind::Cancelled}, "during cancellation");
                // Returns directly instead of through `ended`, whose flush would go to the same
                // file that has just refused a write.
                if (int e = out->write(chunk)) return fail_errno(Kind::Write, e);
                if (hashing) digest.update(chunk);
                written = next;
                // Reports bytes handed to the sink; some of them may still sit in its buffer.
                if (hooks.wrote) hooks.wrote(chunk.size(), written);
                break;
            }
            case http::Transfer::Item::End:
                return finish(*out, written);
        }
    }
}

// The body has ended: the file is written out, closed and checked on disk.
qv::expected<Done, Error> Run::finish(Sink& out, std::uint64_t written) {
    // The order matters: flush moves the buffer into the file, sync makes that durable, and close
    // would drop whatever was still buffered.
    if (int e = out.flush()) return fail_errno(Kind::Flush, e);
    if (target.sync)
        if (int e = out.sync()) return fail_errno(Kind::Flush, e);
    out.close();
    // A stop is honoured even when the body is complete. The file stays, and a later resuming
    // fetch of known size can take it without a request.
    if (stop && stop()) return fail(Kind::Cancelled);
    // A body that ended early, say at 900 of 1000, is an error, but the file is kept for resuming.
    if (expected && written != *expected) return fail_sizes(Kind::Short, written, *expected);
    std::error_code ec;
    const auto size = fs::file_size(target.path, ec);
    if (ec) {
        Error e{Kind::Metadata, ec.message()};
        e.after = true;
        return Fail(std::move(e));
    }
    // Compares the size on disk as well, since the count above only shows what was handed to the
    // sink.
    if (expected && size != *expected) return fail_sizes(Kind::Stored, size, *expected);
    Done done{false, size, append ? existing : 0, {}};
    if (hashing) done.sha256 = digest.hex();
    return checked_digest(target, std::move(done));
}

// A file already of its known size: taken without a request once its digest (if expected) matches.
qv::expected<Done, Error> take_complete(const Target& target, std::uint64_t size) {
    Done done{true, size, size, {}};
    // With no digest wanted, the matching size alone is enough to accept the file.
    if (!target.sha256 && !target.digest) return done;
    Sha256 digest;
    if (int e = digest_prefix(target.path, size, digest)) return fail_text(Kind::Metadata, errno_message(e));
    done.sha256 = digest.hex();
    return checked_digest(target, std::move(done));
}

}  // namespace

qv::expected<Done, Error> fetch(http::Client& client, const Target& target, const http::StopFn& stop,
                                const Hooks& hooks) {
    if (stop && stop()) return fail(Kind::Cancelled);
    if (target.root) {
        // The target must resolve inside the root before anything at that path is read or written.
        if (auto inside = qv::fsx::resolve_within(*target.root, target.path); !inside)
            return fail_text(Kind::Outside, inside.error());
    }
    Run run(client, target, stop, hooks);
    // Resuming needs the final size, since the range checks compare against it. For 1000 bytes, a
    // file of 1000 is taken without a request, one of 400 resumes at 400, and one of 0 or 1200 is
    // downloaded afresh.
    if (target.resume && target.size) {
        std::error_code ec;
        const auto size = fs::file_size(target.path, ec);
        // A file that does not exist is the normal first run and leaves existing at 0; other
        // errors end the fetch.
        if (ec && ec != std::errc::no_such_file_or_directory) return fail_text(Kind::Metadata, ec.message());
        if (!ec) run.existing = size;
        if (run.existing == *target.size) return take_complete(target, run.existing);
        if (run.existing > 0 && run.existing < *target.size) run.resume_from = run.existing;
    }
    auto transfer = run.request();
    if (!transfer) return qv::unexpected(transfer.error());
    return run.body(**transfer);
}

qv::expected<void, std::string> promote(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // On POSIX this replaces `to` atomically, but only within one filesystem; across two it fails
    // and `from` stays in place.
    fs::rename(from, to, ec);
    if (ec) return qv::unexpected(ec.message());
    fs::path dir = to.parent_path();
    if (dir.empty()) dir = ".";
    // Syncing the folder makes the new name itself survive a power loss. It is best effort: the
    // rename has already happened, so a failure here is not reported.
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

}  // namespace qv::download
