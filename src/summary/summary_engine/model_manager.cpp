/*
 * Keeps a folder of downloaded model files and decides which of them may be used. A scan turns
 * catalogue entries and files on disk into a table of records, and readiness questions are
 * answered from that table. A download passes through registration by name, transfer to a partial
 * file, promotion to the final name and, last of all, the receipt that makes the file count as
 * complete. Scan and download both rely on completed_model_size, so a finished file is recognised
 * by the same test in either place. Running downloads and cancellations meet only through two sets
 * of names, which the transfer and the scan consult.
 */
#include "summary/summary_engine/model_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "util/download.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::summary::summary_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* TARGET = MODEL_MANAGER_LOG_TARGET;
// Shown for a file that exists without a matching receipt and is not plainly damaged; scan_models
// puts it in an Error status, so the file stays on disk but is not ready.
constexpr const char* UNCONFIRMED =
    "Download completion cannot be established. Your file is retained. Use Download/Retry to fetch a "
    "complete copy; temporary downloads are never treated as ready.";

std::string errno_text(int e) { return std::generic_category().message(e); }

// Runs `fn` (answering an error text or "") on the blocking pool.
template <class F>
qv::expected<void, std::string> on_blocking_pool(F&& fn) {
    // An empty text means success, so `fn` must answer a non-empty text for every failure. The
    // caller waits in get() for the task to end, and an exception from it becomes a fixed text
    // instead of leaving this function.
    std::string failure;
    try {
        failure = qv::rt::spawn_blocking(std::forward<F>(fn)).get();
    } catch (...) {
        failure = "background task failed";
    }
    if (!failure.empty()) return qv::unexpected(std::move(failure));
    return {};
}

constexpr const char* CANCELLED = "CANCELLED: Download cancelled by user";

// A failed transfer of `model` in the words of this download.
std::string transfer_error_text(const qv::download::Error& e, const std::string& model) {
    using K = qv::download::Error::Kind;
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. The return after the switch serves values outside the enumeration.
    switch (e.kind) {
        case K::Cancelled:
            return CANCELLED;
        case K::Stalled:
            return "Download stalled; partial data is not ready";
        case K::Status:
            return fmt::format("Expected a complete model response, received {}",
                               qv::http::status_line(static_cast<int>(e.status)));
        case K::NoLength:
            return "Model server did not provide a usable Content-Length; cannot establish completeness";
        case K::WrongLength:
            return fmt::format("Model {} should be {} bytes, but the server declares {}", model, e.expected,
                               e.declared);
        // These kinds are worded from the errno value they carry, so the user reads the system's
        // own reason, such as a full disk.
        case K::Open:
        case K::Write:
        case K::Preserve:
        case K::Flush:
            return errno_text(e.err);
        case K::Overlong:
            return "Model exceeded the declared transfer length";
        case K::Short:
        case K::Stored:
            return "Incomplete model transfer";
        case K::Digest:
            // A file with another digest is not the pinned one, however complete it is.
            return fmt::format(
                "SHA-256 mismatch for model {}: expected {}, got {}; the downloaded file was deleted", model,
                e.expected_sha256, e.got_sha256);
        case K::Outside:
        case K::Metadata:
        case K::Unreachable:
        case K::Response:
        case K::Stream:
            return e.detail;
    }
    return e.detail;
}

// The values are matched to ModelInfo by position. Several neighbours are strings, so swapping two
// of them would still compile and put the wrong text in a record.
ModelInfo record_for(const ModelDef& def, const fs::path& path, ModelStatus status) {
    return {def.name,    def.display_name, std::move(status), path,
            def.size_mb, def.context_size, def.description,   def.gguf_file};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

namespace {

// A status as it is sent: its kind's name and the values of that kind.
struct SentStatus {
    std::string type;
    std::optional<std::uint8_t> progress;
    std::optional<std::uint64_t> file_size;
    std::optional<std::uint64_t> expected_min_size;
    std::optional<std::string> message;

    // An absent value leaves its key out, while a zero that is set is still sent: a download at
    // its start gives {"type":"downloading","progress":0}, and an available model only
    // {"type":"available"}.
    QV_FIELDS(SentStatus, QV_FIELD(type), QV_FIELD(progress).omit_absent(), QV_FIELD(file_size).omit_absent(),
              QV_FIELD(expected_min_size).omit_absent(), QV_FIELD(message).omit_absent())
};

}  // namespace

Json ModelStatus::to_json() const {
    SentStatus sent;
    switch (kind) {
        case Kind::NotDownloaded:
            sent.type = "not_downloaded";
            break;
        case Kind::Downloading:
            // Positions follow SentStatus: type, progress, file_size, expected_min_size, message.
            // An empty pair of braces leaves that value absent.
            sent = {"downloading", progress, {}, {}, {}};
            break;
        case Kind::Available:
            sent.type = "available";
            break;
        case Kind::Corrupted:
            sent = {"corrupted", {}, file_size, expected_min_size, {}};
            break;
        case Kind::Error:
            sent = {"error", {}, {}, {}, message};
            break;
    }
    return fields::to_json(sent);
}

qv::expected<Json, std::string> ModelInfo::to_json() const {
    // PathText passes the path's bytes on unchanged and cannot fail, while file names on disk may
    // hold any bytes. The check therefore has to come before the record is written as JSON.
    if (!qv::text::valid_utf8(path.string()))
        return qv::unexpected(std::string("path contains invalid UTF-8 characters"));
    return fields::to_json(*this);
}

std::string CompletionReceipt::serialize() const {
    Json j = Json::object();
    j["url"] = url;
    j["bytes"] = bytes;
    j["modified"] = modified;
    // Left out rather than written as null, because parse refuses a "sha256" that is not a string
    // and the whole receipt would then count as unreadable.
    if (sha256) j["sha256"] = *sha256;
    return qv::json::dump(j);
}

qv::expected<CompletionReceipt, std::string> CompletionReceipt::parse(std::string_view text) {
    auto parsed = qv::json::parse_strict(text);
    if (!parsed) return qv::unexpected(parsed.error());
    // Only the three required keys are named to the reader; the optional digest is looked up in
    // the parsed object afterwards.
    auto reader =
        qv::json::RecordReader::open(*parsed, {"url", "bytes", "modified"}, "struct CompletionReceipt");
    if (!reader) return qv::unexpected(reader.error());
    auto url = reader->get<std::string>("url");
    if (!url) return qv::unexpected(url.error());
    auto bytes = reader->get<std::uint64_t>("bytes");
    if (!bytes) return qv::unexpected(bytes.error());
    auto modified = reader->get<std::string>("modified");
    if (!modified) return qv::unexpected(modified.error());
    CompletionReceipt receipt{std::move(*url), *bytes, std::move(*modified), std::nullopt};
    // A receipt without a digest is still good. One whose digest has the wrong type is refused as
    // a whole, which makes its model not ready.
    if (auto it = parsed->find("sha256"); it != parsed->end()) {
        if (!it->is_string()) return qv::unexpected(qv::json::invalid_type(*it, "a string"));
        receipt.sha256 = it->get<std::string>();
    }
    return receipt;
}

std::optional<FilePin> catalogue_pin(const ModelDef& model) {
    // An entry without a digest gets no pin at all, so its file_bytes is not enforced on the
    // download either.
    if (model.sha256.empty()) return std::nullopt;
    return FilePin{model.file_bytes, model.sha256};
}

// Only the part after the last dot is replaced: "a-2.5.gguf" with "gguf.part" gives
// "a-2.5.gguf.part", and with "previous" gives "a-2.5.previous". Two model files that differ only
// in their last extension would share companions, so catalogue file names must differ before it.
fs::path companion_path(const fs::path& model_file, std::string_view extension) {
    fs::path p = model_file;
    p.replace_extension(std::string(extension));
    return p;
}

qv::expected<std::string, std::string> modified_nanos(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return qv::unexpected(errno_text(errno));
    // Checked before the cast below, which would turn a negative time into a huge unsigned one.
    if (st.st_mtim.tv_sec < 0)
        return qv::unexpected(std::string("modification time is before the Unix epoch"));
    const auto sec = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const auto nsec = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    // The bound is tested by division because the product itself could wrap. The largest seconds
    // value that can pass is 18,446,744,073, and one less when the nanoseconds exceed 709,551,615.
    constexpr std::uint64_t NS = 1'000'000'000;
    // Fits 64 bits for any time before the year 2554.
    if (sec > (UINT64_MAX - nsec) / NS)
        return qv::unexpected(std::string("modification time is out of range"));
    // For example 1,700,000,000 s and 5 ns give "1700000000000000005". Receipts compare this text
    // for equality, so a change of its form would make existing receipts stop matching.
    return std::to_string(sec * NS + nsec);
}

// ---------------------------------------------------------------------------------------------
// Construction, scanning, readiness

ModelManager::ModelManager(fs::path models_dir, DownloadLimits limits)
    : models_dir_(std::move(models_dir)), limits_(limits) {}

qv::expected<std::shared_ptr<ModelManager>, std::string> ModelManager::new_with_models_dir(
    std::optional<fs::path> models_dir, DownloadLimits limits) {
    // The fallback tries the user's data folder, then the home folder, and fails only when neither
    // is known.
    if (!models_dir) {
        qv::log::warn(TARGET, "ModelManager: No models directory provided, using fallback path");
        auto base = qv::platform::user_data_dir();
        if (!base) base = qv::platform::home_dir();
        if (!base) return qv::unexpected(std::string("Could not find system data directory"));
        models_dir = *base / "Quorvantelix v2" / "models" / "summary";
    }
    qv::log::info(TARGET, "Built-in AI ModelManager using directory: {}", models_dir->string());
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<ModelManager>(new ModelManager(std::move(*models_dir), limits));
}

// The stat decides how serious a failure is. Without a reachable folder nothing can be stored, so
// failing to make it is an error; a folder that is already there stays usable, so failing to make
// it private is only logged and the scan goes on.
qv::expected<void, std::string> ModelManager::init() {
    struct stat st {};
    if (::stat(models_dir_.c_str(), &st) != 0) {
        if (auto made = qv::fsx::make_private_folder(models_dir_); !made)
            return qv::unexpected(made.error().message());
        qv::log::info(TARGET, "Created models directory: {}", models_dir_.string());
    } else if (auto made = qv::fsx::make_private_folder(models_dir_); !made) {
        qv::log::warn(TARGET, "Could not make the models directory private: {}", made.error().message());
    }
    return scan_models();
}

qv::expected<void, std::string> ModelManager::scan_models() {
    const auto started = Clock::now();
    qv::log::info(TARGET, "Starting model scan in directory: {}", models_dir_.string());
    // The new table is built aside, with the file checks done without a lock, and takes the place
    // of the old one in a single step at the end. Readers see the old table or the new one, not a
    // half-filled one.
    std::vector<ModelInfo> table;
    for (const auto& def : get_available_models()) {
        const fs::path path = models_dir_ / def.gguf_file;
        qv::log::debug(TARGET, "Checking model '{}' at path: {}", def.name, path.string());
        // The inner scope releases downloads_mutex_ before get_model_info takes models_mutex_,
        // which keeps the rule that no two of these locks are held together.
        bool downloading;
        {
            std::shared_lock lock(downloads_mutex_);
            downloading = active_downloads_.count(def.name) > 0;
        }
        if (downloading) {
            // A running download's progress lives only in its record, and the disk would show just
            // the old file or none. On a first scan there is no record to keep, so the name falls
            // through to the file checks.
            if (auto kept = get_model_info(def.name)) {
                qv::log::debug(TARGET, "Model '{}': Preserving Downloading status during scan", def.name);
                table.push_back(std::move(*kept));
                continue;
            }
        }
        struct stat st {};
        // The order of the tests matters: no file, then a matching receipt, then the signature. A
        // file of 3 bytes, or one with a good signature but no receipt, ends as Error with
        // UNCONFIRMED; one of 4 bytes or more whose signature is wrong or cannot be read ends as
        // Corrupted, with the catalogue's length as the expected size.
        ModelStatus status;
        if (::stat(path.c_str(), &st) != 0)
            status = ModelStatus::not_downloaded();
        else if (completed_model_size(path, def.download_url))
            status = ModelStatus::available();
        else if (st.st_size >= 4 && !validate_gguf_file(path))
            // Bytes that are no model, whatever its receipt says: damaged, to be downloaded again.
            status = ModelStatus{
                ModelStatus::Kind::Corrupted, 0, static_cast<std::uint64_t>(st.st_size), def.file_bytes, {}};
        else
            status = ModelStatus::error(UNCONFIRMED);
        table.push_back(record_for(def, path, std::move(status)));
    }
    const std::size_t count = table.size();
    {
        std::unique_lock lock(models_mutex_);
        models_ = std::move(table);
    }
    qv::log::info(TARGET, "Model scan complete: {} models checked in {}", count,
                  qv::text::debug_duration(Clock::now() - started));
    return {};
}

std::vector<ModelInfo> ModelManager::list_models() const {
    // The caller gets a snapshot: later scans and progress updates do not alter it, and no lock
    // outlives the call.
    std::shared_lock lock(models_mutex_);
    return models_;
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view name) const {
    std::shared_lock lock(models_mutex_);
    for (const auto& m : models_)
        if (m.name == name) return m;
    return std::nullopt;
}

void ModelManager::set_status(std::string_view name, ModelStatus status) {
    std::unique_lock lock(models_mutex_);
    // The status is moved into the matching record, which relies on a name occurring once in the
    // table; a second match would receive an emptied message.
    for (auto& m : models_)
        if (m.name == name) m.status = std::move(status);
}

qv::expected<void, std::string> ModelManager::validate_gguf_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return qv::unexpected(errno_text(errno));
    unsigned char magic[4];
    std::size_t got = 0;
    int error = 0;
    // read may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until four bytes are in. A result of 0 is the end of the file. Errors are kept until after
    // the loop so that the descriptor is closed on every path.
    while (got < sizeof magic) {
        const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error) return qv::unexpected(errno_text(error));
    // Reached without a read error, so the file is simply shorter than a signature; an empty file
    // ends here too.
    if (got < sizeof magic) return qv::unexpected(std::string("failed to fill whole buffer"));
    for (const char* known : {"GGUF", "ggml", "ggjt", "ggla"})
        if (std::memcmp(magic, known, 4) == 0) return {};
    // The bytes are unsigned char, which fmt prints as numbers: a file starting with "PK" and the
    // bytes 3 and 4 is reported as [80, 75, 3, 4].
    return qv::unexpected(
        fmt::format("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML", magic[0],
                    magic[1], magic[2], magic[3]));
}

qv::expected<std::uint64_t, std::string> ModelManager::completed_model_size(const fs::path& file,
                                                                            std::string_view expected_url) {
    const fs::path receipt_path = companion_path(file, "complete.json");
    std::ifstream in(receipt_path, std::ios::binary);
    // A stream does not promise to set errno when opening fails, so ENOENT stands in when it is
    // zero; an empty or "success" text would hide the failure.
    if (!in) return qv::unexpected(errno_text(errno ? errno : ENOENT));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return qv::unexpected(errno_text(errno ? errno : EIO));
    auto receipt = CompletionReceipt::parse(text);
    if (!receipt) return qv::unexpected(receipt.error());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return qv::unexpected(errno_text(errno));
    auto modified = modified_nanos(file);
    if (!modified) return qv::unexpected(modified.error());
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // All four conditions bind the receipt to this very file. A changed catalogue address makes an
    // old download stale, and touching the file or altering its length voids the receipt: recorded
    // as 1000 bytes, a file of 1001 is refused. The digest is not computed again, so the check
    // stays cheap enough to run for each model on every scan.
    if (receipt->url != expected_url || receipt->bytes < 4 || receipt->bytes != length ||
        receipt->modified != *modified)
        return qv::unexpected(std::string("Completion receipt no longer matches the model"));
    if (auto valid = validate_gguf_file(file); !valid) return qv::unexpected(valid.error());
    return receipt->bytes;
}

bool ModelManager::is_model_ready(std::string_view name, bool refresh) {
    if (refresh) {
        if (auto scanned = scan_models(); !scanned) {
            qv::log::error(TARGET, "Failed to scan models: {}", scanned.error());
            return false;
        }
    }
    // Without a refresh the answer comes from the table alone, so a file removed or added by hand
    // is noticed only after the next scan.
    auto info = get_model_info(name);
    return info && info->status.kind == ModelStatus::Kind::Available;
}

qv::expected<void, std::string> ModelManager::delete_model(const std::string& name) {
    qv::log::info(TARGET, "Deleting model: {}", name);
    // Only catalogue names are accepted, so the path to delete is built from the catalogue's file
    // name and not from the caller's text.
    auto def = get_model_by_name(name);
    if (!def) return qv::unexpected(fmt::format("Unknown model: {}", name));
    const fs::path model_file = models_dir_ / def->gguf_file;
    auto removed = on_blocking_pool([model_file]() -> std::string {
        // The model file goes first: once it is gone, a scan reports the model as not downloaded
        // whatever companions remain.
        std::vector<fs::path> files{model_file};
        for (const char* ext : {"gguf.part", "complete.json", "complete.json.part", "previous"})
            files.push_back(companion_path(model_file, ext));
        for (const auto& file : files) {
            struct stat st {};
            // lstat looks at the name itself, so a symbolic link whose target is missing is still
            // found, and fs::remove then removes the link and not its target.
            if (::lstat(file.c_str(), &st) != 0) continue;  // absent: nothing to remove
            std::error_code ec;
            fs::remove(file, ec);
            // The first failure ends the loop. Files after it stay, and the record keeps its
            // status because set_status is reached only on success.
            if (ec) return ec.message();
            if (file == model_file) qv::log::info(TARGET, "Deleted model file: {}", file.string());
        }
        return {};
    });
    if (!removed) return removed;
    set_status(name, ModelStatus::not_downloaded());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Downloads

bool ModelManager::cancel_requested(const std::string& name) const {
    std::shared_lock lock(cancel_mutex_);
    return cancel_requested_.count(name) > 0;
}

qv::expected<void, std::string> ModelManager::cancel_download(const std::string& model_name) {
    qv::log::info(TARGET, "Cancelling download for model: {}", model_name);
    {
        std::unique_lock lock(cancel_mutex_);
        // The mark stays in the set after the transfer has stopped; it is download_model_detailed
        // that clears it when the next download of the name begins. A name with no running
        // download may be marked without effect on later ones.
        cancel_requested_.insert(model_name);
    }
    set_status(model_name, ModelStatus::not_downloaded());
    // A fixed pause with no lock held, giving the transfer time to see the mark. It does not wait
    // for the transfer to end, so a caller must not take the return as proof of that.
    std::this_thread::sleep_for(limits_.cancel_settle);
    return {};
}

qv::expected<void, std::string> ModelManager::download_model_detailed(const std::string& model_name,
                                                                      ProgressFunction progress) {
    auto def = get_model_by_name(model_name);
    if (!def) return qv::unexpected(fmt::format("Unknown model: {}", model_name));
    {
        std::unique_lock lock(downloads_mutex_);
        // Test and registration are one step under the exclusive lock, so of two simultaneous
        // calls for a name exactly one goes on.
        if (!active_downloads_.insert(model_name).second)
            return qv::unexpected(std::string("Download already in progress"));
    }
    {
        // A cancellation asked before this download started does not stop it.
        std::unique_lock lock(cancel_mutex_);
        // This must follow the registration: a second call, refused above, would otherwise wipe
        // out a cancellation meant for the download that is running.
        cancel_requested_.erase(model_name);
    }
    // An empty function counts the same as one that answers no pin: neither length nor digest is
    // then checked against the catalogue.
    const auto pin = limits_.expected_file ? limits_.expected_file(*def) : std::nullopt;
    auto result = download_complete_file(def->download_url, def->gguf_file, model_name, progress, pin);
    {
        std::unique_lock lock(downloads_mutex_);
        // From here a scan judges the name by its file again, and a new download of it is
        // accepted.
        active_downloads_.erase(model_name);
    }
    // The record gets the longer text, for example "Incomplete model transfer. Original files are
    // retained; retry starts a fresh download.", while the caller receives the short error
    // unchanged.
    set_status(model_name, result ? ModelStatus::available()
                                  : ModelStatus::error(fmt::format(
                                        "{}. Original files are retained; retry starts a fresh download.",
                                        result.error())));
    return result;
}

qv::expected<void, std::string> ModelManager::download_complete_file(const std::string& url,
                                                                     const std::string& file_name,
                                                                     const std::string& model_name,
                                                                     const ProgressFunction& progress,
                                                                     const std::optional<FilePin>& pin) {
    const fs::path final_path = models_dir_ / file_name;
    // The only place that reports 100: the transfer stops at 99, so a listener sees 100 only when
    // the file and its receipt are in place.
    auto finished = [&](std::uint64_t bytes) {
        if (!progress) return;
        const double mb = static_cast<double>(bytes) / 1048576.0;
        progress(ModelDownloadProgress{bytes, bytes, mb, mb, 0.0, 100});
    };
    // A matching receipt is enough here and the pin is not consulted, so repeating a finished
    // download costs no request and reports completion at once.
    if (auto complete = completed_model_size(final_path, url)) {
        finished(*complete);
        return {};
    }
    if (auto made = qv::fsx::make_private_folder(models_dir_); !made)
        return qv::unexpected(made.error().message());
    const fs::path partial = companion_path(final_path, "gguf.part");
    // Filled by transfer and handed to promote_completed_model, which compares the length with the
    // file on disk and writes both into the receipt.
    std::uint64_t total = 0;
    std::string sha256;
    if (auto moved = transfer(url, partial, model_name, progress, pin, total, sha256); !moved) return moved;
    if (auto promoted = promote_completed_model(final_path, partial, url, total, sha256); !promoted)
        return promoted;
    finished(total);
    return {};
}

qv::expected<void, std::string> ModelManager::transfer(const std::string& url, const fs::path& partial,
                                                       const std::string& model_name,
                                                       const ProgressFunction& progress,
                                                       const std::optional<FilePin>& pin,
                                                       std::uint64_t& total, std::string& sha256) {
    auto client = qv::http::Client::create({.redirects = qv::http::Redirects::Follow,
                                            .max_redirects = 10,
                                            .connect_timeout = limits_.connect_timeout,
                                            .overall_timeout = limits_.request_timeout,
                                            .no_data_timeout = limits_.stall_timeout});
    if (!client) return qv::unexpected(client.error());
    // A cancellation reaches the transfer while it waits for data, not only between pieces.
    const qv::http::StopFn stop = [this, &model_name] { return cancel_requested(model_name); };
    qv::download::Target target;
    // Only the request uses the address from model_request_url. The receipt records `url` itself,
    // because completed_model_size compares it with the catalogue's address.
    target.url = model_request_url(url);
    target.path = partial;
    target.root = models_dir_;
    // The percentages below divide by the declared length and promotion compares against it, so a
    // download without one cannot be used. Four bytes is the least that can hold a signature, and
    // it also rules out a zero divisor.
    target.require_length = true;
    target.min_length = 4;
    if (pin) {
        target.size = pin->bytes;
        target.sha256 = pin->sha256;
    }
    target.digest = true;  // the receipt records it
    target.sync = true;
    target.buffer_bytes = limits_.write_buffer_bytes;

    const auto started = Clock::now();
    auto last_report = started;
    qv::download::Hooks hooks;
    hooks.accepted = [&](std::uint64_t, std::uint64_t length) { total = length; };
    hooks.wrote = [&](std::uint64_t, std::uint64_t downloaded) {
        // Multiplying first keeps the precision, 1500 of 4000 giving 37; for counts where that
        // product would overflow, the total is divided first. The cap at 99 holds even when all
        // bytes have arrived, since the file is not promoted yet.
        const std::uint64_t percent =
            downloaded <= UINT64_MAX / 100 ? downloaded * 100 / total : downloaded / (total / 100);
        set_status(model_name,
                   ModelStatus::downloading(static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 99))));
        const auto now = Clock::now();
        // The record is updated at every write, but the callback runs at most once per
        // report_interval. As last_report begins at the start time, a transfer shorter than the
        // interval makes no call from here.
        if (now - last_report < limits_.report_interval) return;
        if (progress) {
            const double mb = static_cast<double>(downloaded) / 1048576.0;
            // The floor of one millisecond avoids a division by zero in the speed, which is in
            // units of 1,048,576 bytes per second: 52,428,800 bytes after 4 seconds give 12.5.
            const double seconds = std::max(std::chrono::duration<double>(now - started).count(), 0.001);
            const double share = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
            progress(ModelDownloadProgress{downloaded, total, mb, static_cast<double>(total) / 1048576.0,
                                           mb / seconds, static_cast<std::uint8_t>(std::min(share, 99.0))});
        }
        last_report = now;
    };
    // What arrived is kept on disk whatever the outcome, but for a file of the wrong digest.
    auto done = qv::download::fetch(**client, target, stop, hooks);
    if (!done) return qv::unexpected(transfer_error_text(done.error(), model_name));
    total = done->size;
    sha256 = done->sha256;
    return {};
}

qv::expected<void, std::string> ModelManager::promote_completed_model(const fs::path& final_path,
                                                                      const fs::path& partial,
                                                                      const std::string& url,
                                                                      std::uint64_t total,
                                                                      const std::string& sha256) {
    std::error_code ec;
    // The length is read back from the disk and not taken from the transfer's count, so a file cut
    // short afterwards is not promoted.
    const auto length = fs::file_size(partial, ec);
    if (ec) return qv::unexpected(ec.message());
    if (total < 4 || total != length)
        return qv::unexpected(fmt::format("Incomplete model download; expected exactly {} bytes", total));
    if (auto valid = validate_gguf_file(partial); !valid) return valid;
    // Read from the partial file because renaming keeps the modification time, so the receipt will
    // match the file under its final name. Nothing may write to the partial file after this point.
    auto modified = modified_nanos(partial);
    if (!modified) return qv::unexpected(modified.error());
    CompletionReceipt record{url, total, *modified, std::nullopt};
    if (!sha256.empty()) record.sha256 = sha256;
    const std::string receipt = record.serialize();

    const fs::path receipt_path = companion_path(final_path, "complete.json");
    const fs::path temp_receipt = companion_path(final_path, "complete.json.part");
    {
        // The receipt is written in full and synced under a temporary name before any model file
        // moves. A full disk therefore shows here, while the present model and its receipt are
        // still untouched.
        const int fd = qv::fsx::open_private_file(temp_receipt, O_WRONLY | O_TRUNC);
        if (fd < 0) return qv::unexpected(errno_text(errno));
        int error = qv::fsx::write_all(fd, receipt);
        if (!error && ::fsync(fd) != 0) error = errno;
        ::close(fd);
        if (error) return qv::unexpected(errno_text(error));
    }

    const fs::path backup = companion_path(final_path, "previous");
    struct stat st {};
    if (::lstat(final_path.c_str(), &st) == 0) {
        // Renaming onto an existing backup would silently replace it, so the promotion is refused
        // instead. A successful promotion leaves its backup in place, and delete_model is the step
        // here that removes it.
        if (::lstat(backup.c_str(), &st) == 0)
            return qv::unexpected(std::string(
                "A previous model backup exists. Keep it or remove it explicitly before retrying."));
        fs::rename(final_path, backup, ec);
        if (ec) return qv::unexpected(ec.message());
    }
    // When the new file cannot be moved into place, the backup goes back to the final name, where
    // its old receipt, not yet removed, matches it again.
    if (auto moved = qv::download::promote(partial, final_path); !moved) {
        std::error_code restore;
        if (::lstat(backup.c_str(), &st) == 0) fs::rename(backup, final_path, restore);
        return moved;
    }
    if (::lstat(receipt_path.c_str(), &st) == 0) {
        fs::remove(receipt_path, ec);
        if (ec) return qv::unexpected(ec.message());
    }
    // The receipt comes last on purpose: an interruption before this rename leaves a model without
    // a matching receipt, which a scan reports as unconfirmed and not as ready.
    fs::rename(temp_receipt, receipt_path, ec);
    if (ec) return qv::unexpected(ec.message());
    return {};
}

// ---------------------------------------------------------------------------------------------
// The managed state

std::shared_ptr<ModelManager> ModelManagerState::get() const {
    // The returned pointer shares ownership, so a command can go on using its manager after the
    // lock is released, even if another is stored meanwhile.
    std::lock_guard lock(mutex_);
    return manager_;
}

void ModelManagerState::store(std::shared_ptr<ModelManager> manager) {
    std::lock_guard lock(mutex_);
    // Each manager has its own tables, so a download still running in the replaced one is unknown
    // to the new one.
    manager_ = std::move(manager);
}

}  // namespace qv::summary::summary_engine
