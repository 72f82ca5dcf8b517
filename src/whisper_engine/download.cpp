// The Whisper model download: one GET of the model file from the hosting service into the models
// folder over the shared downloader, never resumed. The file is written under a partial name beside the model
// as chunks arrive and replaces the model file only once it is complete and valid; whatever ends the download
// other than success (a failure, a cancellation, a file that fails validation) deletes the partial
// file, so a model already on disk survives a failed re-download and stays Available. Cancellation
// is by the registration's token, which every wait of the transfer watches.
#include "util/download.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "util/http.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/model_hosting.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::whisper_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* T = ENGINE_LOG_TARGET;

// Linear search by content; an unknown name gives nullptr, which the callers here turn into
// nullopt and in the end into an "Unsupported model" failure.
const WhisperCatalogueEntry* catalogue_entry(const std::string& name) {
    for (const auto& e : whisper_catalogue())
        if (name == e.name) return &e;
    return nullptr;
}

qv::unexpected<DownloadError> fail(std::string text) {
    return qv::unexpected(DownloadError{std::move(text)});
}
qv::unexpected<DownloadError> cancelled() { return qv::unexpected(DownloadError::cancel()); }

// A failed transfer in the words of this download.
DownloadError transfer_error(const qv::download::Error& e, std::chrono::milliseconds stall) {
    using K = qv::download::Error::Kind;
    // The caller passes the same stall limit that it gave the HTTP client, so the seconds named in
    // the message match the wait that ran out.
    const auto silent = qv::text::seconds_count(stall);
    switch (e.kind) {
        case K::Cancelled:
            return DownloadError::cancel();
        case K::Outside:
            return {fmt::format("Refused to write the model file: {}", e.detail)};
        case K::Metadata:
            return {fmt::format("Failed to read downloaded model file metadata: {}", e.detail)};
        case K::Stalled:
            // One kind covers silence before the answer and silence in the middle of the body;
            // in_body picks the wording, so the user can tell a download that never began from one
            // that broke off.
            return {e.in_body
                        ? fmt::format("Failed to read chunk: no data received for {} seconds", silent)
                        : fmt::format("Failed to start download: no data received for {} seconds", silent)};
        case K::Unreachable:
            return {fmt::format("Failed to start download: {}", e.detail)};
        case K::Response:
        case K::WrongLength:
        case K::NoLength:
            return {fmt::format("The model server sent an unusable answer: {}", e.detail)};
        case K::Status:
            return {fmt::format("Download failed with status: {}",
                                qv::http::status_line(static_cast<int>(e.status)))};
        case K::Open:
            return {fmt::format("Failed to create file: {}", io_error_text(e.err))};
        case K::Write:
        case K::Preserve:
            return {fmt::format("Failed to write chunk to file: {}", io_error_text(e.err))};
        case K::Stream:
            return {fmt::format("Failed to read chunk: {}", e.detail)};
        case K::Overlong:
            return {fmt::format("Failed to read chunk: the response is longer than its declared {} bytes",
                                e.expected)};
        // Both kinds report the byte counts carried in the error, for example "ended after 600 of
        // its declared 1000 bytes".
        case K::Short:
        case K::Stored:
            return {fmt::format("Failed to read chunk: the response ended after {} of its declared {} bytes",
                                e.got, e.expected)};
        case K::Flush:
            return {fmt::format("Failed to flush file: {}", io_error_text(e.err))};
        case K::Digest:
            return {
                fmt::format("Downloaded model file has the SHA-256 {}, not the expected one", e.got_sha256)};
    }
    // Reached only by a kind that no case above handles; its raw detail is then the whole message.
    return {e.detail};
}

// Whole percent, rounded down, so 100 appears only when every declared byte has arrived: 999 of
// 1000 bytes is 99.9 and gives 99. A total of 0, as before the length is known, gives 0 instead of
// a division by zero. The cap at 255 keeps the conversion to eight bits in range when more bytes
// are counted than declared.
std::uint8_t percentage(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0;
    const double pct = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    return static_cast<std::uint8_t>(std::min(std::trunc(pct), 255.0));
}

// Deletes a file at `path` if there is one, logging the outcome with the given texts.
void remove_if_present(const fs::path& path, const char* done_text, const char* failed_text) {
    // The texts are chosen at run time, hence fmt::runtime, which skips the compile-time format
    // check. Each must hold one placeholder: done_text receives the path, failed_text the error. A
    // file that vanishes between the test and the removal is neither success nor error, so nothing
    // is logged.
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    if (fs::remove(path, ec))
        qv::log::info(T, fmt::runtime(done_text), path.string());
    else if (ec)
        qv::log::warn(T, fmt::runtime(failed_text), io_error_text(ec.value()));
}

// What the model is once a download has ended: Available when it succeeded or when an earlier,
// valid model file is still in place, else Missing.
ModelStatus status_after_download(bool succeeded, const fs::path& target) {
    // After a failure or a cancellation the target is validated afresh, because the status was
    // overwritten with Downloading when the transfer began and no longer tells whether an older
    // file was good.
    if (succeeded || WhisperEngine::validate_model_file(target)) return ModelStatus::available();
    return ModelStatus::missing();
}

}  // namespace

// Appends to the whole file name and does not replace the extension: ggml-base.bin becomes
// ggml-base.bin.download in the same folder. The name depends on the target alone, so two
// downloads of one model would write the same partial file; the registration in active_downloads_
// keeps them apart.
fs::path partial_download_path(const fs::path& target) {
    fs::path partial = target;
    partial += ".download";
    return partial;
}

std::optional<std::string> model_download_url(const std::string& name) {
    const auto* e = catalogue_entry(name);
    if (!e) return std::nullopt;
    return fmt::format("{}/{}/whisper.cpp/resolve/main/{}", qv::hosting::hub_endpoint(), MODEL_OWNER,
                       e->file_name);
}

// The lowest size accepted for a finished download, 90 percent of the catalogue size. The product
// is cut to whole MiB before the shift turns it into bytes: a size_mb of 75 gives 67.5, then 67,
// then 70254592 bytes. A name outside the catalogue has no minimum, and finish_download refuses
// such a file.
std::optional<std::uint64_t> minimum_download_bytes(const std::string& name) {
    const auto* e = catalogue_entry(name);
    if (!e) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<double>(e->size_mb) * 0.9) << 20;
}

// ---- the completion watch ----

void CompletionWatch::set() {
    {
        // The flag changes under the mutex so that a waiter which has just tested it and is about
        // to sleep cannot miss the notification. The lock ends before notify_all, so the woken
        // threads do not run straight into a held mutex.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

// Ends the waits without claiming completion: wait then returns Closed, unless set came as well.
void CompletionWatch::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool CompletionWatch::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

// Blocks until set or close, or until the limit has passed. The predicate is tested before
// sleeping and after each wake-up, so a flag raised earlier returns at once and a spurious wake-up
// goes back to waiting.
CompletionWatch::Wait CompletionWatch::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return set_ || closed_; })) return Wait::TimedOut;
    // Set wins when both flags are up, so closing the watch after a completed download does not
    // turn its result into Closed.
    return set_ ? Wait::Set : Wait::Closed;
}

// ---- the download ----

qv::expected<void, DownloadError> WhisperEngine::download_model(const std::string& name,
                                                                DownloadProgressFn progress) {
    // An unknown name is refused here, before anything is registered and before any status
    // changes.
    qv::log::info(T, "Starting download for model: {}", name);
    const auto url = model_download_url(name);
    if (!url) return fail(fmt::format("Unsupported model: {}", name));
    return download_model_from_url(name, *url, std::move(progress));
}

// Changes only models already in the map; an unknown name is ignored and no entry is created.
// Without a path the entry keeps its old one. It takes available_models_mutex_ exclusively, so a
// caller must not already hold that mutex.
void WhisperEngine::set_model_status(const std::string& name, ModelStatus status,
                                     std::optional<fs::path> path) {
    std::unique_lock lock(available_models_mutex_);
    auto it = available_models_.find(name);
    if (it == available_models_.end()) return;
    it->second.status = std::move(status);
    if (path) it->second.path = std::move(*path);
}

// Ownership is the identity of the registration object, not the name: a later download of the same
// model has another ActiveDownload and does not count as this one.
bool WhisperEngine::is_owner(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) {
    std::lock_guard lock(active_downloads_mutex_);
    auto it = active_downloads_.find(name);
    return it != active_downloads_.end() && it->second == owner;
}

qv::expected<std::shared_ptr<ActiveDownload>, DownloadError> WhisperEngine::reserve_active_download(
    const std::string& name) {
    // The test and the insertion share one lock, so of two simultaneous requests for a model one
    // is registered and the other refused. The map and the caller each hold a reference, and
    // finish_download compares the two to see whether the registration is still its own.
    std::lock_guard lock(active_downloads_mutex_);
    if (active_downloads_.contains(name))
        return fail(fmt::format("Download already in progress for model: {}", name));
    auto owner = std::make_shared<ActiveDownload>();
    active_downloads_.emplace(name, owner);
    return owner;
}

qv::expected<void, DownloadError> WhisperEngine::download_model_from_url(const std::string& name,
                                                                         const std::string& url,
                                                                         DownloadProgressFn progress) {
    // Reserving comes first because everything after it touches files and status that belong to
    // one download at a time. A refusal returns without finish_download, which would otherwise
    // clean up after the download that is already running.
    auto owner = reserve_active_download(name);
    if (!owner) return qv::unexpected(owner.error());
    const fs::path target = models_dir_ / ("ggml-" + name + ".bin");
    const fs::path partial = partial_download_path(target);
    // The transfer receives the partial path as its target and never sees the final name. Its
    // result goes to finish_download whether it succeeded or not, since that is where the
    // registration is released, the partial file is removed or promoted, and waiting cancellers
    // are woken.
    auto result = download_model_with_owner(name, url, partial, **owner, progress);
    return finish_download(name, target, partial, *owner, std::move(result));
}

qv::expected<void, DownloadError> WhisperEngine::download_model_with_owner(
    const std::string& name, const std::string& url, const fs::path& target, const ActiveDownload& owner,
    const DownloadProgressFn& progress) {
    const qv::rt::CancellationToken& token = owner.cancel_token;
    // A cancellation may arrive between the registration and this point; then no folder is made
    // and no request is sent.
    if (token.is_cancelled()) return cancelled();
    {
        if (auto made = qv::fsx::make_private_folder(models_dir_); !made)
            return fail(
                fmt::format("Failed to create models directory: {}", io_error_text(made.error().value())));
    }
    // From here the status reads Downloading even if the client cannot be created; the early
    // returns below leave it so, and finish_download sets the lasting value.
    set_model_status(name, ModelStatus::downloading(0));

    qv::http::ClientOptions options;
    options.redirects = qv::http::Redirects::Follow;
    options.connect_timeout = download_limits_.connect_timeout;
    options.no_data_timeout = download_limits_.stall_timeout;
    auto client = qv::http::Client::create(options);
    if (!client) return fail(fmt::format("Failed to create download client: {}", client.error()));

    qv::download::Target file;
    file.url = url;
    file.headers = {{"User-Agent", DOWNLOAD_USER_AGENT}};
    file.path = target;
    file.root = models_dir_;
    file.sync = true;
    // A cancellation wakes the transfer's wait at once instead of at its next poll.
    qv::download::Waker waker;
    // The callback refers to waker, so waker is declared first and, destruction running in reverse
    // order, outlives wake.
    auto wake = token.on_cancel([&waker] { waker.wake(); });
    std::uint64_t total = 0;
    std::uint8_t last_reported = 0;
    auto last_report = Clock::now();
    qv::download::Hooks hooks;
    hooks.waker = &waker;
    // The declared length arrives before any data and is kept as the divisor for the percentages;
    // the first report is 0.
    hooks.accepted = [&](std::uint64_t, std::uint64_t declared) {
        total = declared;
        if (progress) progress(0);
    };
    hooks.wrote = [&](std::uint64_t, std::uint64_t downloaded) {
        const std::uint8_t pct = percentage(downloaded, total);
        const auto now = Clock::now();
        // Limits how often the map is locked and the callback runs: a chunk is reported when the
        // whole percent rises, when two seconds have passed since the last report, or at 100.
        // Going from 41.2 to 41.9 percent is 41 both times and stays silent unless the two seconds
        // are over, so a slow transfer still shows life.
        if (pct > last_reported || now - last_report >= std::chrono::seconds(2) || pct == 100) {
            set_model_status(name, ModelStatus::downloading(pct));
            if (progress) progress(pct);
            last_reported = pct;
            last_report = now;
        }
    };
    // The transfer can ask this at any time; the waker only ends a wait early, while this answer
    // is what says the download is to stop.
    const qv::http::StopFn stop = [&token] { return token.is_cancelled(); };
    auto done = qv::download::fetch(**client, file, stop, hooks);
    if (!done) return qv::unexpected(transfer_error(done.error(), download_limits_.stall_timeout));
    // Sent again after the transfer has ended, so a callback may see 100 more than once and must
    // not take the first one as completion: validation and the replacement of the model file still
    // follow.
    set_model_status(name, ModelStatus::downloading(100));
    if (progress) progress(100);
    // A cancellation that came too late to stop the transfer still turns its success into a
    // cancelled result.
    if (token.is_cancelled()) return cancelled();
    return {};
}

qv::expected<void, DownloadError> WhisperEngine::finish_download(const std::string& name,
                                                                 const fs::path& target,
                                                                 const fs::path& partial,
                                                                 const std::shared_ptr<ActiveDownload>& owner,
                                                                 qv::expected<void, DownloadError> result) {
    const auto& token = owner->cancel_token;
    // If the name is registered to another download or to none, the partial file and the status
    // are not this call's to change. It only completes its own watch, so that a canceller holding
    // it does not wait for nothing.
    if (!is_owner(name, owner)) {
        qv::log::warn(T, "Download owner for {} was no longer active during finalization", name);
        owner->completed->set();
        return result;
    }
    // The checks run on the partial file, before the old model is touched: first its format, then
    // the size against the catalogue minimum. A failure replaces result, so the later steps need
    // to look at nothing else.
    if (result && !token.is_cancelled()) {
        if (auto valid = validate_model_file(partial); !valid) {
            result = fail(valid.error());
        } else if (const auto minimum = minimum_download_bytes(name); !minimum) {
            result = fail(fmt::format("Unsupported model for download validation: {}", name));
        } else {
            std::error_code ec;
            // With a size_mb of 75, a file of 70000000 bytes is below the minimum of 70254592 and
            // fails even if validate_model_file accepted it.
            const std::uint64_t size = fs::file_size(partial, ec);
            if (ec)
                result = fail(fmt::format("Failed to read downloaded model file metadata: {}",
                                          io_error_text(ec.value())));
            else if (size < *minimum)
                result = fail(
                    fmt::format("Downloaded model file is too small: {} bytes (expected at least {} bytes)",
                                size, *minimum));
        }
    }
    // The token is read again because validation takes time. A failed replacement becomes an
    // ordinary failure, and the next step then deletes the partial file.
    if (result && !token.is_cancelled()) {
        if (auto moved = qv::download::promote(partial, target); !moved)
            result = fail(fmt::format("Failed to replace model file: {}", moved.error()));
    }
    if (!result && !token.is_cancelled())
        remove_if_present(partial, "Cleaned up failed download file: {}",
                          "Failed to clean up failed download file: {}");

    bool removed = false;
    bool cancelled_now = false;
    {
        // The outcome is settled by this one reading of the token, and a later cancellation no
        // longer changes the path taken. When cancelled, the registration stays in the map during
        // the cleanup, so a new download of the same model is refused and cannot write the partial
        // file that is about to be deleted.
        std::lock_guard lock(active_downloads_mutex_);
        cancelled_now = token.is_cancelled();
        auto it = active_downloads_.find(name);
        if (it != active_downloads_.end() && it->second == owner) {
            if (!cancelled_now) {
                active_downloads_.erase(it);
                removed = true;
            }
        } else {
            qv::log::warn(T, "Download owner for {} was no longer active during finalization", name);
        }
    }
    if (!cancelled_now) {
        // Only the call that took its own registration out sets the status. The path is set along
        // with it, so that the entry points at the model file and never at the partial one.
        if (removed) {
            set_model_status(name, status_after_download(result.has_value(), target), target);
        }
        owner->completed->set();
        return result;
    }

    // Cancelled: even a finished and validated file goes; a model already on disk stays.
    remove_if_present(partial, "Cleaned up cancelled download file: {}",
                      "Failed to clean up cancelled download file: {}");
    // Worked out before the locks are taken, so that other threads do not wait for them while the
    // model file is being validated.
    const ModelStatus after_cancel = status_after_download(false, target);
    {
        // Both mutexes are held so that the status is final before the name becomes free;
        // otherwise a new download could register and set Downloading, only to have it overwritten
        // here. Code that needs both must take them in this order, downloads before models, or
        // risk a deadlock.
        std::lock_guard downloads(active_downloads_mutex_);
        std::unique_lock models(available_models_mutex_);
        auto it = active_downloads_.find(name);
        if (it != active_downloads_.end() && it->second == owner) {
            if (auto m = available_models_.find(name); m != available_models_.end()) {
                m->second.status = after_cancel;
                m->second.path = target;
            }
            active_downloads_.erase(it);
        } else {
            qv::log::warn(T, "Download owner for {} was no longer active during cancellation cleanup", name);
        }
    }
    // Comes last: a canceller woken by it finds the registration gone and the cleanup done, and
    // may start the model again at once.
    owner->completed->set();
    return cancelled();
}

qv::expected<CancelDownloadOutcome, std::string> WhisperEngine::cancel_download_with_timeout(
    const std::string& name, std::chrono::milliseconds limit) {
    qv::log::info(T, "Cancelling download for model: {}", name);
    std::shared_ptr<CompletionWatch> completed;
    {
        std::shared_ptr<ActiveDownload> registration;
        {
            std::lock_guard lock(active_downloads_mutex_);
            auto it = active_downloads_.find(name);
            // Nothing registered means nothing to stop, which counts as cancelled; repeating the
            // command is therefore harmless.
            if (it == active_downloads_.end()) return CancelDownloadOutcome::Cancelled;
            registration = it->second;
        }
        // Called after the lock is released, because cancelling runs the token's callbacks, and
        // the download thread needs the same mutex to finish.
        registration->cancel_token.cancel();
        completed = registration->completed;
    }  // the canceller keeps the watch, not the registration
    if (completed->is_set()) return CancelDownloadOutcome::Cancelled;
    switch (completed->wait(limit)) {
        case CompletionWatch::Wait::Set:
            return CancelDownloadOutcome::Cancelled;
        // Pending means only that the cleanup outlasted the limit. The token stays cancelled and
        // the download still ends by itself.
        case CompletionWatch::Wait::TimedOut:
            return CancelDownloadOutcome::Pending;
        case CompletionWatch::Wait::Closed:
            break;
    }
    // The watch was closed without being set, so finish_download did not reach its end and the
    // state of the partial file is unknown.
    return qv::unexpected(std::string("Download worker ended before completing cancellation cleanup"));
}

// ---- deletion ----

qv::expected<std::string, std::string> WhisperEngine::delete_model(const std::string& name) {
    qv::log::info(T, "Attempting to delete model: {}", name);
    std::optional<ModelInfo> entry;
    {
        // The entry is copied so that the file work below runs without the lock; set_model_status
        // takes it again at the end.
        std::shared_lock lock(available_models_mutex_);
        if (auto it = available_models_.find(name); it != available_models_.end()) entry = it->second;
    }
    if (!entry) return qv::unexpected(fmt::format("Model '{}' not found", name));
    qv::log::info(T, "Model '{}' has status: {}", name, entry->status.debug());
    const auto kind = entry->status.kind();
    if (kind == ModelStatus::Kind::Corrupted) {
        qv::log::info(T, "Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", name,
                      entry->status.file_size(), entry->status.expected_min_size());
    } else if (kind == ModelStatus::Kind::Available) {
        qv::log::info(T, "Deleting available model '{}' (for cleanup)", name);
    } else {
        // Any other status is refused. In particular a model being downloaded cannot be deleted
        // here, since its status and files belong to the download.
        return qv::unexpected(
            fmt::format("Can only delete corrupted or available models. Model '{}' has status: {}", name,
                        entry->status.debug()));
    }
    const bool corrupted = kind == ModelStatus::Kind::Corrupted;
    std::error_code ec;
    if (fs::exists(entry->path, ec)) {
        // A false result without an error code means that the file disappeared after the test
        // above; that counts as deleted.
        if (!fs::remove(entry->path, ec) && ec)
            return qv::unexpected(fmt::format("Failed to delete file '{}': {}", entry->path.string(),
                                              io_error_text(ec.value())));
        qv::log::info(T,
                      fmt::runtime(corrupted ? "Successfully deleted corrupted file: {}"
                                             : "Successfully deleted available model file: {}"),
                      entry->path.string());
    } else {
        qv::log::warn(T, "File '{}' does not exist, nothing to delete", entry->path.string());
    }
    // Also reached when the file was already gone, which brings the map back in line with the
    // disk. The entry itself stays, with its path, so the model can be downloaded again.
    set_model_status(name, ModelStatus::missing());
    return corrupted ? fmt::format("Successfully deleted corrupted model '{}'", name)
                     : fmt::format("Successfully deleted model '{}'", name);
}

}  // namespace qv::whisper_engine
