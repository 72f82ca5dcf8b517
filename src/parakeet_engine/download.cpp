// The resumable download of a Parakeet model folder. Files are written under their final names; a
// file that holds a prefix is continued with a range request; every response is checked against the
// catalogue's exact sizes before a byte is written; nothing is ever deleted.
#include "parakeet_engine/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "parakeet_engine/parakeet_engine.hpp"
#include "rt/executor.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::parakeet_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Response checks

std::string status_text(long status) { return qv::http::status_line(static_cast<int>(status)); }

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
        if (v > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (overflow) return qv::unexpected(std::string("number too large to fit in target type"));
    return v;
}

namespace {

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

constexpr const char* HEADER_TO_STR = "failed to convert header to a str";

}  // namespace

qv::expected<std::optional<std::uint64_t>, std::string> declared_content_length(const HttpResponseHead& r) {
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

namespace {

// A declared Content-Length must be `expected` bytes; "<what> declared N bytes, expected M" otherwise.
qv::expected<void, std::string> check_declared_length(const HttpResponseHead& r, std::uint64_t expected,
                                                      std::string_view what) {
    auto declared = declared_content_length(r);
    if (!declared) return qv::unexpected(declared.error());
    if (*declared && **declared != expected)
        return qv::unexpected(fmt::format("{} declared {} bytes, expected {}", what, **declared, expected));
    return {};
}

// The answer's Content-Range; "<what> is missing Content-Range" when it has none.
qv::expected<ContentRange, std::string> answered_range(const HttpResponseHead& r, std::string_view what) {
    auto header = r.header("Content-Range");
    if (!header) return qv::unexpected(fmt::format("{} is missing Content-Range", what));
    return parse_content_range(*header);
}

}  // namespace

qv::expected<void, std::string> validate_full_response(const HttpResponseHead& r,
                                                       std::uint64_t expected_total) {
    if (r.status != 200)
        return qv::unexpected(fmt::format("Expected full 200 response, received {}", status_text(r.status)));
    return check_declared_length(r, expected_total, "Full response");
}

qv::expected<void, std::string> validate_partial_response(const HttpResponseHead& r,
                                                          std::uint64_t expected_start,
                                                          std::uint64_t expected_total) {
    if (r.status != 206)
        return qv::unexpected(
            fmt::format("Expected partial 206 response, received {}", status_text(r.status)));
    auto range = answered_range(r, "Partial response");
    if (!range) return qv::unexpected(range.error());
    if (!range->satisfied)
        return qv::unexpected(std::string("Partial response has an unsatisfied Content-Range"));
    // expected_total is at least 1 here: a resume only happens below a positive size.
    const std::uint64_t last = expected_total == 0 ? 0 : expected_total - 1;
    if (range->start != expected_start || range->end != last || range->total != expected_total ||
        expected_total == 0) {
        return qv::unexpected(fmt::format("Partial response range {}-{} / {} does not match {}-{} / {}",
                                          range->start, range->end, range->total, expected_start, last,
                                          expected_total));
    }
    if (range->end - range->start == UINT64_MAX)
        return qv::unexpected(std::string("Partial response range length overflow"));
    const std::uint64_t length = range->end - range->start + 1;
    return check_declared_length(r, length, "Partial response");
}

qv::expected<void, std::string> validate_unsatisfied_response(const HttpResponseHead& r,
                                                              std::uint64_t expected_total) {
    if (r.status != 416)
        return qv::unexpected(
            fmt::format("Expected range-not-satisfiable 416 response, received {}", status_text(r.status)));
    auto range = answered_range(r, "416 response");
    if (!range) return qv::unexpected(range.error());
    if (range->satisfied) return qv::unexpected(std::string("416 response has a satisfied Content-Range"));
    if (range->total != expected_total)
        return qv::unexpected(
            fmt::format("416 response reports {} total bytes, expected {}", range->total, expected_total));
    return {};
}

namespace {

// The file being written, behind an 8 MiB buffer. Nothing is flushed until asked.
class BufferedFile {
public:
    static constexpr std::size_t CAPACITY = 8'388'608;
    ~BufferedFile() { close(); }
    int open(const fs::path& path, bool append) {
        fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                     : qv::fsx::open_private_file(path, O_WRONLY | O_TRUNC);
        return fd_ < 0 ? errno : 0;
    }
    int write(const char* data, std::size_t n) {
        if (buf_.size() + n > CAPACITY) {
            if (int e = flush()) return e;
            if (n >= CAPACITY) return write_all(data, n);
        }
        buf_.insert(buf_.end(), data, data + n);
        return 0;
    }
    int flush() {
        int e = write_all(buf_.data(), buf_.size());
        buf_.clear();
        return e;
    }
    void close() {  // whatever is still buffered is dropped
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }

private:
    int write_all(const char* p, std::size_t n) { return qv::fsx::write_all(fd_, std::string_view(p, n)); }
    int fd_ = -1;
    std::vector<char> buf_;
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'048'576.0; }

bool add_checked(std::uint64_t& a, std::uint64_t b) {
    if (a > UINT64_MAX - b) return false;
    a += b;
    return true;
}

}  // namespace

struct ParakeetEngine::Run {
    std::string name;
    fs::path folder;
    std::string base_url;
    std::vector<ParakeetFileSpec> files;
    ProgressCallback progress;
    std::shared_ptr<ActiveDownload> active;
    std::shared_ptr<qv::http::Client> client;
    std::uint64_t total = 0, downloaded = 0, streamed = 0, since_emit = 0, file_written = 0;
    std::uint8_t last_progress = 0;
    Clock::time_point started, last_emit;
    DownloadProgress final_report;
};

void ParakeetEngine::set_downloading_status(const std::string& name, std::uint8_t progress) {
    std::unique_lock lock(available_models_mutex_);
    if (auto it = available_models_.find(name); it != available_models_.end())
        it->second.status = ModelStatus::downloading(progress);
}

void ParakeetEngine::report(Run& run, bool fixed) {
    const double pct_f =
        run.total == 0
            ? 0.0
            : std::min(static_cast<double>(run.downloaded) / static_cast<double>(run.total) * 100.0, 100.0);
    const auto progress = static_cast<std::uint8_t>(std::min(static_cast<int>(pct_f), 99));
    const auto now = Clock::now();
    double speed = 0;
    if (!fixed) {
        const double secs = std::chrono::duration<double>(now - run.last_emit).count();
        speed = secs > 0 ? mb(run.since_emit) / secs : 0;
    }
    if (run.progress)
        run.progress(
            DownloadProgress{run.downloaded, run.total, mb(run.downloaded), mb(run.total), speed, progress});
    set_downloading_status(run.name, progress);
    run.last_progress = progress;
    run.last_emit = now;
    if (!fixed) run.since_emit = 0;
}

qv::expected<void, DownloadError> ParakeetEngine::download_model_detailed(const std::string& name,
                                                                          ProgressCallback progress) {
    std::optional<ModelInfo> info;
    {
        std::shared_lock lock(available_models_mutex_);
        if (auto it = available_models_.find(name); it != available_models_.end()) info = it->second;
    }
    if (!info) return qv::unexpected(DownloadError{fmt::format("Model {} not found", name)});
    const ParakeetModelSpec* spec = nullptr;
    for (const auto& s : options_.catalogue)
        if (s.name == name) spec = &s;
    if (!spec) return qv::unexpected(DownloadError{fmt::format("Unsupported Parakeet model: {}", name)});
    {
        // A damaged file has the right size, which a download would keep: it goes first.
        std::unique_lock models(available_models_mutex_);
        if (still_damaged_locked(name, info->path)) {
            std::error_code ec;
            fs::remove(info->path / damaged_[name].file, ec);
            qv::log::info(ENGINE_LOG_TARGET,
                          "Removed the damaged file {} of Parakeet model {} to fetch it again",
                          damaged_[name].file, name);
            damaged_.erase(name);
        }
    }
    return download_model_detailed_from_source(name, info->path, spec->base_url, spec->files,
                                               std::move(progress));
}

qv::expected<void, DownloadError> ParakeetEngine::download_model_detailed_from_source(
    const std::string& name, const fs::path& model_folder, const std::string& base_url,
    const std::vector<ParakeetFileSpec>& files, ProgressCallback progress) {
    Run run;
    run.name = name;
    run.folder = model_folder;
    run.base_url = base_url;
    run.files = files;
    run.progress = std::move(progress);
    {
        std::lock_guard lock(active_downloads_mutex_);
        if (active_downloads_.by_model.count(name))
            return qv::unexpected(
                DownloadError{fmt::format("Download already in progress for model: {}", name)});
        run.active = std::make_shared<ActiveDownload>();
        active_downloads_.by_model.emplace(name, run.active);
        ++active_downloads_.generation;
    }
    set_downloading_status(name, 0);
    return finish_download(run, download_artifacts(run));
}

qv::expected<void, DownloadError> ParakeetEngine::download_artifacts(Run& run) {
    if (run.active->is_cancelled()) return qv::unexpected(DownloadError::cancel());
    {
        const fs::path folder = run.folder;
        std::string failure;
        try {
            failure = qv::rt::spawn_blocking([folder] {
                          auto made = qv::fsx::make_private_folder(folder);
                          return made ? std::string() : made.error().message();
                      }).get();
        } catch (...) {
            failure = "background task failed";
        }
        if (!failure.empty())
            return qv::unexpected(
                DownloadError{fmt::format("Failed to create model directory: {}", failure)});
    }
    {
        const auto& limits = options_.limits;
        qv::http::ClientOptions http_options;
        http_options.redirects = qv::http::Redirects::Follow;
        http_options.max_redirects = 10;
        http_options.connect_timeout = limits.connect_timeout;
        http_options.overall_timeout = limits.request_timeout;
        http_options.no_data_timeout = limits.stall_timeout;
        auto client = qv::http::Client::create(http_options);
        if (!client)
            return qv::unexpected(
                DownloadError{fmt::format("Failed to create HTTP client: {}", client.error())});
        run.client = std::move(*client);
    }
    for (const auto& f : run.files) run.total += f.size;
    run.started = run.last_emit = Clock::now();
    for (const auto& f : run.files)
        if (auto r = download_file(run, f); !r) return r;
    if (run.downloaded != run.total)
        return qv::unexpected(DownloadError{
            fmt::format("Download confirmed {} bytes, expected {} bytes", run.downloaded, run.total)});
    const double secs = std::chrono::duration<double>(Clock::now() - run.started).count();
    run.final_report = DownloadProgress{run.total,
                                        run.total,
                                        mb(run.total),
                                        mb(run.total),
                                        secs > 0 ? mb(run.streamed) / secs : 0,
                                        static_cast<std::uint8_t>(run.total == 0 ? 0 : 100)};
    return {};
}

qv::expected<void, DownloadError> ParakeetEngine::download_file(Run& run, const ParakeetFileSpec& file) {
    using E = DownloadError;
    auto fail = [](std::string text) { return qv::unexpected(E{std::move(text)}); };
    const auto& token = *run.active;
    if (token.is_cancelled()) return qv::unexpected(E::cancel());
    const fs::path path = run.folder / file.name;
    std::uint64_t existing = 0;
    {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(fmt::format("Failed to read {} metadata: {}", file.name, ec.message()));
        if (!ec) existing = size;
    }
    if (existing == file.size) {
        if (!add_checked(run.downloaded, file.size))
            return fail(fmt::format("Progress overflow while skipping {}", file.name));
        report(run, true);
        return {};
    }
    std::string base = run.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/" + file.name;
    const std::optional<std::uint64_t> resume_from =
        existing > 0 && existing < file.size ? std::optional<std::uint64_t>(existing) : std::nullopt;

    const qv::http::StopFn stop = [&token] { return token.is_cancelled(); };
    HttpResponseHead head;
    // Starts the request and waits for the final response's head.
    auto open =
        [&](std::optional<std::uint64_t> from) -> qv::expected<std::unique_ptr<qv::http::Transfer>, E> {
        qv::http::Request request;
        request.url = url;
        request.resume_from = from;
        auto t = std::make_unique<qv::http::Transfer>(*run.client, std::move(request));
        auto h = t->wait_head(stop);
        if (!h) {
            if (h.error().kind == qv::http::TransferError::Kind::Cancelled)
                return qv::unexpected(E::cancel());
            if (h.error().kind == qv::http::TransferError::Kind::Stalled)
                return qv::unexpected(
                    E{fmt::format("Download timeout for {}: no data received for {} seconds", file.name,
                                  qv::text::seconds_count(options_.limits.stall_timeout))});
            return qv::unexpected(
                E{fmt::format("Failed to start download for {}: {}", url, h.error().detail)});
        }
        head = std::move(*h);
        return t;
    };
    auto opened = open(resume_from);
    if (!opened) return qv::unexpected(opened.error());
    auto stream = std::move(*opened);
    bool append = false;
    const long status = head.status;
    auto check = [&](qv::expected<void, std::string> r) -> qv::expected<void, E> {
        if (!r) return qv::unexpected(E{r.error()});
        return {};
    };
    if (resume_from && status == 200) {
        if (auto r = check(validate_full_response(head, file.size)); !r) return r;
    } else if (resume_from && status == 416) {
        if (auto r = check(validate_unsatisfied_response(head, file.size)); !r) return r;
        stream.reset();
        auto again = open(std::nullopt);
        if (!again) return qv::unexpected(again.error());
        stream = std::move(*again);
        if (auto r = check(validate_full_response(head, file.size)); !r) return r;
    } else if (resume_from && status == 206) {
        if (auto r = check(validate_partial_response(head, existing, file.size)); !r) return r;
        if (!add_checked(run.downloaded, existing))
            return fail(fmt::format("Progress overflow while resuming {}", file.name));
        report(run, true);
        append = true;
    } else if (!resume_from && status == 200) {
        if (auto r = check(validate_full_response(head, file.size)); !r) return r;
    } else if (!resume_from && status == 206) {
        if (auto r = check(validate_partial_response(head, 0, file.size)); !r) return r;
    } else {
        return fail(fmt::format("Download failed for {} with status {}", file.name, status_text(status)));
    }
    run.file_written = append ? existing : 0;
    if (token.is_cancelled()) return qv::unexpected(E::cancel());

    BufferedFile out;
    if (int e = out.open(path, append)) {
        return fail(append ? fmt::format("Failed to open {} for resume: {}", file.name, errno_text(e))
                           : fmt::format("Failed to replace {}: {}", file.name, errno_text(e)));
    }
    auto preserve = [&](const char* when) -> std::optional<E> {
        if (int e = out.flush())
            return E{fmt::format("Failed to preserve {} {}: {}", file.name, when, errno_text(e))};
        return std::nullopt;
    };
    const auto stall = options_.limits.stall_timeout;
    std::string chunk;
    qv::http::TransferError error;
    for (;;) {
        switch (stream->next(chunk, error, stop)) {
            case qv::http::Transfer::Item::Error:
                if (error.kind == qv::http::TransferError::Kind::Cancelled) {
                    if (auto e = preserve("during cancellation")) return qv::unexpected(*e);
                    return qv::unexpected(E::cancel());
                }
                if (error.kind == qv::http::TransferError::Kind::Stalled) {
                    if (auto e = preserve("after timeout")) return qv::unexpected(*e);
                    return fail(fmt::format("Download timeout for {}: no data received for {} seconds",
                                            file.name, qv::text::seconds_count(stall)));
                }
                if (auto e = preserve("after stream error")) return qv::unexpected(*e);
                return fail(fmt::format("Download stream failed for {}: {}", file.name, error.detail));
            case qv::http::Transfer::Item::Chunk: {
                const std::uint64_t n = chunk.size();
                std::uint64_t written = run.file_written;
                if (!add_checked(written, n)) return fail(fmt::format("{} size overflow", file.name));
                if (written > file.size) {
                    if (auto e = preserve("after overlong response")) return qv::unexpected(*e);
                    return fail(
                        fmt::format("{} response exceeds its exact {} byte size", file.name, file.size));
                }
                std::uint64_t downloaded = run.downloaded;
                if (!add_checked(downloaded, n))
                    return fail(fmt::format("Progress overflow while downloading {}", file.name));
                if (downloaded > run.total) return fail("Download progress exceeds the catalog total");
                if (int e = out.write(chunk.data(), chunk.size()))
                    return fail(fmt::format("Failed to write {}: {}", file.name, errno_text(e)));
                run.file_written = written;
                run.downloaded = downloaded;
                if (!add_checked(run.streamed, n)) return fail("Streamed byte count overflow");
                if (!add_checked(run.since_emit, n)) return fail("Progress byte count overflow");
                const double pct_f = run.total == 0 ? 0.0
                                                    : std::min(static_cast<double>(run.downloaded) /
                                                                   static_cast<double>(run.total) * 100.0,
                                                               100.0);
                const auto progress = static_cast<std::uint8_t>(std::min(static_cast<int>(pct_f), 99));
                if (progress > run.last_progress ||
                    Clock::now() - run.last_emit >= std::chrono::milliseconds(500) ||
                    run.file_written == file.size)
                    report(run, false);
                break;
            }
            case qv::http::Transfer::Item::End: {
                if (int e = out.flush())
                    return fail(fmt::format("Failed to flush {}: {}", file.name, errno_text(e)));
                out.close();
                if (token.is_cancelled()) return qv::unexpected(E::cancel());
                std::error_code ec;
                const auto size = fs::file_size(path, ec);
                if (ec)
                    return fail(fmt::format("Failed to read {} after download: {}", file.name, ec.message()));
                if (size != file.size)
                    return fail(fmt::format("{} stored {} bytes, expected exactly {} bytes", file.name, size,
                                            file.size));
                return {};
            }
        }
    }
}

qv::expected<void, DownloadError> ParakeetEngine::finish_download(Run& run,
                                                                  qv::expected<void, DownloadError> result) {
    if (result && !run.active->is_cancelled()) {
        if (auto valid = validate_model_directory(run.folder, run.files); !valid)
            result = qv::unexpected(DownloadError{valid.error()});
    }
    std::unique_lock downloads(active_downloads_mutex_);
    auto it = active_downloads_.by_model.find(run.name);
    if (it == active_downloads_.by_model.end() || it->second != run.active) {
        downloads.unlock();
        run.active->mark_cleanup_done();
        return result;
    }
    const bool cancelled = run.active->is_cancelled() || (!result && result.error().cancelled);
    {
        std::unique_lock models(available_models_mutex_);
        active_downloads_.by_model.erase(it);
        if (auto m = available_models_.find(run.name); m != available_models_.end()) {
            if (cancelled || !result) {
                m->second.status = ModelStatus::missing();
            } else {
                m->second.status = ModelStatus::available();
                m->second.path = run.folder;
            }
        }
        ++active_downloads_.generation;
    }
    downloads.unlock();
    run.active->mark_cleanup_done();
    if (cancelled) return qv::unexpected(DownloadError::cancel());
    if (!result) return result;
    if (run.progress) run.progress(run.final_report);
    qv::log::info(ENGINE_LOG_TARGET, "Download completed for Parakeet model: {}", run.name);
    // Verified: its optimised copies are made now, in the background, rather than at its first load.
    prepare_copies_later();
    return {};
}

qv::expected<CancelDownloadResult, std::string> ParakeetEngine::cancel_download_with_timeout(
    const std::string& name, std::chrono::milliseconds limit) {
    std::shared_ptr<ActiveDownload> active;
    {
        std::lock_guard lock(active_downloads_mutex_);
        auto it = active_downloads_.by_model.find(name);
        if (it == active_downloads_.by_model.end()) return CancelDownloadResult::Cancelled;
        active = it->second;
        active->cancel();
    }
    std::unique_lock lock(active->mutex);
    if (active->changed.wait_for(lock, limit, [&] { return active->cleanup_done; }))
        return CancelDownloadResult::Cancelled;
    return CancelDownloadResult::Pending;
}

}  // namespace qv::parakeet_engine
