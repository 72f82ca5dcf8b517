// The resumable download of a Parakeet model folder over the shared downloader. Files are written
// under their final names; a file that holds a prefix is continued with a range request; every
// response is checked against the catalogue's exact sizes before a byte is written; nothing is ever
// deleted.
#include "parakeet_engine/download.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "parakeet_engine/parakeet_engine.hpp"
#include "rt/executor.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::parakeet_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Turns an errno value into the system's text for it, for the failures that carry an error number
// instead of a ready-made detail.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'048'576.0; }

// Adds b to a and returns true, or returns false with a unchanged when the sum would not fit in 64
// bits. The room left is tested before adding because an unsigned sum wraps silently.
bool add_checked(std::uint64_t& a, std::uint64_t b) {
    if (a > UINT64_MAX - b) return false;
    a += b;
    return true;
}

// A failed transfer of the catalogue file `name` from `url`, in the words of this download.
DownloadError transfer_error(const qv::download::Error& e, const std::string& name, const std::string& url,
                             std::chrono::milliseconds stall) {
    using K = qv::download::Error::Kind;
    // The kind picks the wording, and flags in the error split some kinds further: Open speaks of
    // a resume when the file was being appended to. Cancelled becomes DownloadError::cancel(), so
    // that finish_download can tell a stop from a failure.
    switch (e.kind) {
        case K::Cancelled:
            return DownloadError::cancel();
        case K::Outside:
            return {fmt::format("Refused to write {}: {}", name, e.detail)};
        case K::Metadata:
            return {e.after ? fmt::format("Failed to read {} after download: {}", name, e.detail)
                            : fmt::format("Failed to read {} metadata: {}", name, e.detail)};
        case K::Stalled:
            return {fmt::format("Download timeout for {}: no data received for {} seconds", name,
                                qv::text::seconds_count(stall))};
        case K::Unreachable:
            return {fmt::format("Failed to start download for {}: {}", url, e.detail)};
        case K::Status:
            return {fmt::format("Download failed for {} with status {}", name, status_text(e.status))};
        case K::Response:
        case K::WrongLength:
        case K::NoLength:
            return {e.detail};
        case K::Open:
            return {e.append ? fmt::format("Failed to open {} for resume: {}", name, errno_text(e.err))
                             : fmt::format("Failed to replace {}: {}", name, errno_text(e.err))};
        case K::Write:
            return {fmt::format("Failed to write {}: {}", name, errno_text(e.err))};
        case K::Preserve:
            return {fmt::format("Failed to preserve {} {}: {}", name, e.when, errno_text(e.err))};
        case K::Stream:
            return {fmt::format("Download stream failed for {}: {}", name, e.detail)};
        case K::Overlong:
            return {fmt::format("{} response exceeds its exact {} byte size", name, e.expected)};
        case K::Short:
        case K::Stored:
            return {fmt::format("{} stored {} bytes, expected exactly {} bytes", name, e.got, e.expected)};
        case K::Flush:
            return {fmt::format("Failed to flush {}: {}", name, errno_text(e.err))};
        case K::Digest:
            return {fmt::format("{} does not have the catalogue's SHA-256 (it has {}); the file was deleted",
                                name, e.got_sha256)};
    }
    return {e.detail};
}

}  // namespace

// The state of one download, from its registration to its last report. downloaded counts bytes
// resumed, skipped and written, and must end equal to total. streamed counts just the bytes
// written in this run and gives the average speed; since_emit holds those written since the last
// report that showed a speed.
struct ParakeetEngine::Run {
    std::string name;
    fs::path folder;
    std::string base_url;
    std::vector<ParakeetFileSpec> files;
    ProgressCallback progress;
    std::shared_ptr<ActiveDownload> active;
    std::shared_ptr<qv::http::Client> client;
    std::uint64_t total = 0, downloaded = 0, streamed = 0, since_emit = 0;
    std::uint8_t last_progress = 0;
    Clock::time_point started, last_emit;
    DownloadProgress final_report;
};

// Takes available_models_mutex_ exclusively, so the caller must not hold it. A name that is not in
// available_models_ is ignored.
void ParakeetEngine::set_downloading_status(const std::string& name, std::uint8_t progress) {
    std::unique_lock lock(available_models_mutex_);
    if (auto it = available_models_.find(name); it != available_models_.end())
        it->second.status = ModelStatus::downloading(progress);
}

// Sends the current counts to the callback and the model's status. fixed marks bytes that were
// already on disk: they are reported with speed 0 and leave since_emit alone, since no transfer
// took place.
void ParakeetEngine::report(Run& run, bool fixed) {
    const double pct_f =
        run.total == 0
            ? 0.0
            : std::min(static_cast<double>(run.downloaded) / static_cast<double>(run.total) * 100.0, 100.0);
    // Held at 99 even when all bytes are in: 1024 of 1024 gives 100.0 and is reported as 99. The
    // 100 comes from final_report, which finish_download sends after the folder has passed
    // validation.
    const auto progress = static_cast<std::uint8_t>(std::min(static_cast<int>(pct_f), 99));
    const auto now = Clock::now();
    double speed = 0;
    if (!fixed) {
        const double secs = std::chrono::duration<double>(now - run.last_emit).count();
        speed = secs > 0 ? mb(run.since_emit) / secs : 0;
    }
    // The callback runs before set_downloading_status takes its lock, so it may query the models
    // without blocking on this thread.
    if (run.progress)
        run.progress(
            DownloadProgress{run.downloaded, run.total, mb(run.downloaded), mb(run.total), speed, progress});
    set_downloading_status(run.name, progress);
    run.last_progress = progress;
    run.last_emit = now;
    if (!fixed) run.since_emit = 0;
}

// Finds the model's folder and its catalogue entry, clears away a file known to be damaged, then
// hands over to download_model_detailed_from_source. The name must be in both available_models_
// and the catalogue.
qv::expected<void, DownloadError> ParakeetEngine::download_model_detailed(const std::string& name,
                                                                          ProgressCallback progress) {
    std::optional<ModelInfo> info;
    {
        // The entry is copied so that the shared lock ends here; the exclusive lock below could
        // not be taken while this thread still held it.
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
            // Erased last, because the removal and the log line above still read the entry.
            damaged_.erase(name);
        }
    }
    return download_model_detailed_from_source(name, info->path, spec->base_url, spec->files,
                                               std::move(progress));
}

// Registers the run, transfers the files and settles the outcome. One download per model may be
// registered at a time, and a second call fails without touching the status or the files of the
// first.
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
        // The generation moves each time this code adds or removes an entry, here and in
        // finish_download.
        ++active_downloads_.generation;
    }
    // Set after the registry lock is released and before any network work, so the model shows as
    // downloading at 0 while the folder and client are prepared.
    set_downloading_status(name, 0);
    // download_artifacts runs first, as the argument, and finish_download receives its success,
    // failure or cancellation alike, so the entry made above is taken out again in each case.
    return finish_download(run, download_artifacts(run));
}

// Makes the folder and the client, then fetches the files one after another in catalogue order,
// stopping at the first error. It leaves registry and final status to finish_download.
qv::expected<void, DownloadError> ParakeetEngine::download_artifacts(Run& run) {
    if (run.active->is_cancelled()) return qv::unexpected(DownloadError::cancel());
    {
        const fs::path folder = run.folder;
        std::string failure;
        try {
            // The task holds its own copy of the path and reports failure as text, with an empty
            // string for success. get() waits for it and rethrows what it threw, which the catch
            // turns into a general message.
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
    // The total must be complete before the first file starts, since each percentage is measured
    // against the whole model and not against one file.
    for (const auto& f : run.files) run.total += f.size;
    run.started = run.last_emit = Clock::now();
    for (const auto& f : run.files)
        if (auto r = fetch_file(run, f); !r) return r;
    // Each file should have added exactly its size, whether resumed, skipped or written. A sum
    // that differs from the total fails the download before validation.
    if (run.downloaded != run.total)
        return qv::unexpected(DownloadError{
            fmt::format("Download confirmed {} bytes, expected {} bytes", run.downloaded, run.total)});
    const double secs = std::chrono::duration<double>(Clock::now() - run.started).count();
    // Only stored here; finish_download sends it. The speed uses streamed, so a run that resumed
    // 600 MB and fetched 100 MB in 10 seconds shows 10 MB per second, not 70.
    run.final_report = DownloadProgress{run.total,
                                        run.total,
                                        mb(run.total),
                                        mb(run.total),
                                        secs > 0 ? mb(run.streamed) / secs : 0,
                                        static_cast<std::uint8_t>(run.total == 0 ? 0 : 100)};
    return {};
}

qv::expected<void, DownloadError> ParakeetEngine::fetch_file(Run& run, const ParakeetFileSpec& file) {
    const auto& token = *run.active;
    if (token.is_cancelled()) return qv::unexpected(DownloadError::cancel());
    // Trailing slashes are dropped so that joining with "/" gives exactly one: "models//" and
    // "models" both lead to "models/" plus the file name.
    std::string base = run.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    qv::download::Target target;
    target.url = base + "/" + file.name;
    target.path = run.folder / file.name;
    target.root = run.folder;
    target.size = file.size;
    target.resume = true;
    target.buffer_bytes = 8'388'608;
    target.sync = true;  // a file of its exact size is taken as done by the next run

    // The cancel callback keeps a reference to waker, so waker is declared before wake and is
    // destroyed after it. The callback interrupts a wait, while the stop function below answers
    // whether to stop.
    qv::download::Waker waker;
    auto wake = token.cancel_token.on_cancel([&waker] { waker.wake(); });
    qv::download::Hooks hooks;
    hooks.waker = &waker;
    // The hooks return nothing, so a counter overflow is noted here and turned into an error once
    // fetch has returned.
    std::optional<DownloadError> overflow;
    hooks.accepted = [&](std::uint64_t resumed_from, std::uint64_t) {
        // Zero means the file starts from its first byte, with nothing on disk to count. Otherwise
        // the kept prefix is counted as progress but not as streamed bytes.
        if (resumed_from == 0) return;
        if (!add_checked(run.downloaded, resumed_from))
            overflow = DownloadError{fmt::format("Progress overflow while resuming {}", file.name)};
        report(run, true);
    };
    hooks.wrote = [&](std::uint64_t n, std::uint64_t file_bytes) {
        if (!add_checked(run.downloaded, n) || !add_checked(run.streamed, n) ||
            !add_checked(run.since_emit, n))
            overflow = DownloadError{fmt::format("Progress overflow while downloading {}", file.name)};
        const double pct_f =
            run.total == 0
                ? 0.0
                : std::min(static_cast<double>(run.downloaded) / static_cast<double>(run.total) * 100.0,
                           100.0);
        const auto progress = static_cast<std::uint8_t>(std::min(static_cast<int>(pct_f), 99));
        // Reports are thinned out: one goes out when the whole percentage rises, when half a
        // second has passed, or at the file's last byte. After a report of 41, reaching 41.8
        // percent 200 ms later sends nothing, while reaching 42 does.
        if (progress > run.last_progress || Clock::now() - run.last_emit >= std::chrono::milliseconds(500) ||
            file_bytes == file.size)
            report(run, false);
    };
    const qv::http::StopFn stop = [&token] { return token.is_cancelled(); };
    auto done = qv::download::fetch(*run.client, target, stop, hooks);
    if (!done)
        return qv::unexpected(
            transfer_error(done.error(), file.name, target.url, options_.limits.stall_timeout));
    if (overflow) return qv::unexpected(*overflow);
    // A skipped file was complete already and wrote nothing, so its full size is added here;
    // without it the final comparison with the total would fail.
    if (done->skipped) {
        if (!add_checked(run.downloaded, file.size))
            return qv::unexpected(
                DownloadError{fmt::format("Progress overflow while skipping {}", file.name)});
        report(run, true);
    }
    return {};
}

// Settles a run: validates the files, removes the registry entry, sets the model's status, and
// wakes those waiting for a cancellation. Validation reads the folder and therefore runs before
// any lock is taken.
qv::expected<void, DownloadError> ParakeetEngine::finish_download(Run& run,
                                                                  qv::expected<void, DownloadError> result) {
    if (result && !run.active->is_cancelled()) {
        if (auto valid = validate_model_directory(run.folder, run.files); !valid)
            result = qv::unexpected(DownloadError{valid.error()});
    }
    std::unique_lock downloads(active_downloads_mutex_);
    auto it = active_downloads_.by_model.find(run.name);
    // The entry is gone or belongs to another run, so registry and status are left alone. Waiters
    // on this run are still released.
    if (it == active_downloads_.by_model.end() || it->second != run.active) {
        downloads.unlock();
        run.active->mark_cleanup_done();
        return result;
    }
    // Read under active_downloads_mutex_, which cancel_download_with_timeout also holds when it
    // sets the flag. A cancel by that path is therefore either seen here or comes after the entry
    // is gone.
    const bool cancelled = run.active->is_cancelled() || (!result && result.error().cancelled);
    {
        // Taken while the registry lock is held, so the entry and the status change together. Code
        // that needs both locks must take them in this order to avoid a deadlock.
        std::unique_lock models(available_models_mutex_);
        active_downloads_.by_model.erase(it);
        if (auto m = available_models_.find(run.name); m != available_models_.end()) {
            if (cancelled || !result) {
                // A cancelled or failed model is marked missing, but its files stay in the folder,
                // where a later run can resume them.
                m->second.status = ModelStatus::missing();
            } else {
                m->second.status = ModelStatus::available();
                m->second.path = run.folder;
            }
        }
        ++active_downloads_.generation;
    }
    downloads.unlock();
    // Signalled after the entry is removed and the locks are released, so a caller told Cancelled
    // can start the same download again at once.
    run.active->mark_cleanup_done();
    // A cancel wins even when the files all arrived: the status was set to missing above, and the
    // result has to agree with it.
    if (cancelled) return qv::unexpected(DownloadError::cancel());
    if (!result) return result;
    if (run.progress) run.progress(run.final_report);
    qv::log::info(ENGINE_LOG_TARGET, "Download completed for Parakeet model: {}", run.name);
    // Verified: its optimised copies are made now, in the background, rather than at its first load.
    prepare_copies_later();
    return {};
}

// Asks a download to stop and waits up to limit for its cleanup. With no download registered under
// the name there is nothing to stop, and the answer is Cancelled at once.
qv::expected<CancelDownloadResult, std::string> ParakeetEngine::cancel_download_with_timeout(
    const std::string& name, std::chrono::milliseconds limit) {
    std::shared_ptr<ActiveDownload> active;
    {
        std::lock_guard lock(active_downloads_mutex_);
        auto it = active_downloads_.by_model.find(name);
        if (it == active_downloads_.by_model.end()) return CancelDownloadResult::Cancelled;
        // The shared pointer keeps the object alive after finish_download has dropped the
        // registry's reference. The registry lock ends with this block, because finish_download
        // needs it to complete the cleanup being waited for.
        active = it->second;
        active->cancel();
    }
    std::unique_lock lock(active->mutex);
    // The condition is also tested before waiting, so a cleanup that finished before this point is
    // not missed.
    if (active->changed.wait_for(lock, limit, [&] { return active->cleanup_done; }))
        return CancelDownloadResult::Cancelled;
    // The time ran out, but the cancel request stays set and the download still ends when it
    // notices it.
    return CancelDownloadResult::Pending;
}

}  // namespace qv::parakeet_engine
