#pragma once
// The built-in model files: one status record per catalogue model, the completion receipts that
// make a file usable, and the download that writes a partial file and promotes it by renaming.
//
// A model file m.gguf is ready only while its receipt m.complete.json (written by a finished
// download: the address, the exact length and the file's modification time in nanoseconds) still
// matches it and its first four bytes are a model-file signature. A file that merely exists is
// never ready, and a partial download (m.gguf.part) is never used. The other companions:
// m.complete.json.part (a receipt being written) and m.previous (the file a download replaced).
//
// Locks: `models_mutex_`, `downloads_mutex_` and `cancel_mutex_` each guard one table, and no two
// are ever held at once: every step takes one, does its short work and lets it go. No lock is held
// across file or network work.
//
// A catalogue model's download must have the catalogue's exact length (checked against the declared
// length before anything is written) and SHA-256 (checked before promotion; a mismatch deletes the
// partial file). The receipt records the digest of every download.
//
// Downloads never resume. A download of one name runs at a time; downloads of different names may
// run at once. A cancellation asked for a name stays pending until a download of that name starts,
// and reaches a running download even while it waits for data.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "summary/summary_engine/models.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::summary::summary_engine {

inline constexpr const char* MODEL_MANAGER_LOG_TARGET = "app_lib::summary::summary_engine::model_manager";

struct ModelStatus {
    enum class Kind { NotDownloaded, Downloading, Available, Corrupted, Error };
    Kind kind = Kind::NotDownloaded;
    std::uint8_t progress = 0;            // Downloading
    std::uint64_t file_size = 0;          // Corrupted
    std::uint64_t expected_min_size = 0;  // Corrupted
    std::string message;                  // Error

    static ModelStatus not_downloaded() { return {}; }
    static ModelStatus downloading(std::uint8_t progress) { return {Kind::Downloading, progress, 0, 0, {}}; }
    static ModelStatus available() { return {Kind::Available, 0, 0, 0, {}}; }
    static ModelStatus error(std::string message) { return {Kind::Error, 0, 0, 0, std::move(message)}; }

    // {"type":"downloading","progress":42}, {"type":"available"}, ...
    Json to_json() const;
    bool operator==(const ModelStatus&) const = default;
};

// A record's status as its object, and a path as its text (checked to be UTF-8 by ModelInfo::to_json).
struct StatusForm {
    static Json write(const ModelStatus& status) { return status.to_json(); }
};
struct PathText {
    static Json write(const std::filesystem::path& path) { return path.string(); }
};

struct ModelInfo {
    std::string name;
    std::string display_name;
    ModelStatus status;
    std::filesystem::path path;  // the model file's full path
    std::uint64_t size_mb = 0;
    std::uint32_t context_size = 0;
    std::string description;
    std::string gguf_file;

    // Keys in declared order; a path that is not UTF-8 cannot be sent and fails.
    qv::expected<Json, std::string> to_json() const;

    QV_FIELDS(ModelInfo, QV_FIELD(name), QV_FIELD(display_name), QV_FIELD(status).as<StatusForm>(),
              QV_FIELD(path).as<PathText>(), QV_FIELD(size_mb), QV_FIELD(context_size), QV_FIELD(description),
              QV_FIELD(gguf_file))
};

struct CompletionReceipt {
    std::string url;
    std::uint64_t bytes = 0;
    std::string modified;  // nanoseconds since the Unix epoch, decimal
    std::optional<std::string> sha256;  // the file's digest, lower-case hex (receipts of downloads)

    // Compact: {"url":"…","bytes":1048576,"modified":"…","sha256":"…"} ("sha256" only when known)
    std::string serialize() const;
    // url, bytes and modified are required (a repeated key is refused); sha256 is read when present
    // and other keys are ignored.
    static qv::expected<CompletionReceipt, std::string> parse(std::string_view text);
};

struct ModelDownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double downloaded_mb = 0;
    double total_mb = 0;
    double speed_mbps = 0;
    std::uint8_t progress = 0;
};
using ProgressFunction = std::function<void(const ModelDownloadProgress&)>;

// What a downloaded file must be: its exact length and SHA-256 (lower-case hex).
struct FilePin {
    std::uint64_t bytes = 0;
    std::string sha256;
};
// The catalogue entry's pin.
std::optional<FilePin> catalogue_pin(const ModelDef& model);

// The network and reporting limits of a download; the defaults are the shipped ones.
struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds request_timeout{3'600'000};  // the whole request, body included
    std::chrono::milliseconds stall_timeout{30'000};       // without a byte of the body
    std::chrono::milliseconds report_interval{100};        // between progress calls
    std::chrono::milliseconds cancel_settle{100};          // cancel_download's wait before it returns
    std::size_t write_buffer_bytes = 8 * 1024 * 1024;
    // The pin a catalogue model's download is checked against; nothing means unchecked (tests that
    // serve stand-in files).
    std::function<std::optional<FilePin>(const ModelDef&)> expected_file = catalogue_pin;
};

// The file names beside a model file, formed by replacing its last extension.
std::filesystem::path companion_path(const std::filesystem::path& model_file, std::string_view extension);
// The modification time of `file` in nanoseconds since the Unix epoch, as decimal text.
qv::expected<std::string, std::string> modified_nanos(const std::filesystem::path& file);

class ModelManager {
public:
    // Over `models_dir`, or (none given) the user's data folder/Quorvantelix v2/models/summary. Creates
    // and reads nothing.
    static qv::expected<std::shared_ptr<ModelManager>, std::string> new_with_models_dir(
        std::optional<std::filesystem::path> models_dir, DownloadLimits limits = {});

    const std::filesystem::path& models_dir() const { return models_dir_; }

    // Creates the folder when it is missing, then scans it.
    qv::expected<void, std::string> init();
    // Rebuilds the record table from the catalogue and the folder; a download's record is kept.
    qv::expected<void, std::string> scan_models();
    // Copies of the records, in catalogue order.
    std::vector<ModelInfo> list_models() const;
    std::optional<ModelInfo> get_model_info(std::string_view name) const;

    // Succeeds when the first four bytes are "GGUF", "ggml", "ggjt" or "ggla".
    static qv::expected<void, std::string> validate_gguf_file(const std::filesystem::path& file);
    // The file's length, when its receipt names `expected_url` and still matches it and it is valid.
    static qv::expected<std::uint64_t, std::string> completed_model_size(const std::filesystem::path& file,
                                                                         std::string_view expected_url);

    // Makes sure a complete, valid file with its receipt is in place: no request when it already is.
    // With a pin, the transfer must have its length and digest.
    qv::expected<void, std::string> download_complete_file(const std::string& url,
                                                           const std::string& file_name,
                                                           const std::string& model_name,
                                                           const ProgressFunction& progress,
                                                           const std::optional<FilePin>& pin = std::nullopt);
    // The registered download of a catalogue model, with its status bookkeeping.
    qv::expected<void, std::string> download_model_detailed(const std::string& model_name,
                                                            ProgressFunction progress);
    // Asks a download of `model_name` to stop (now, or when it next starts) and marks the record
    // not downloaded; returns after the settle wait.
    qv::expected<void, std::string> cancel_download(const std::string& model_name);

    // True only for a record whose status is available; `refresh` scans first.
    bool is_model_ready(std::string_view name, bool refresh);
    // Removes the model file and its four companions, then marks the record not downloaded.
    qv::expected<void, std::string> delete_model(const std::string& name);

private:
    ModelManager(std::filesystem::path models_dir, DownloadLimits limits);

    bool cancel_requested(const std::string& name) const;
    // Sets the status of an existing record; no record, no change.
    void set_status(std::string_view name, ModelStatus status);
    qv::expected<void, std::string> transfer(const std::string& url, const std::filesystem::path& partial,
                                             const std::string& model_name, const ProgressFunction& progress,
                                             const std::optional<FilePin>& pin, std::uint64_t& total,
                                             std::string& sha256);
    qv::expected<void, std::string> promote_completed_model(const std::filesystem::path& final_path,
                                                            const std::filesystem::path& partial,
                                                            const std::string& url, std::uint64_t total,
                                                            const std::string& sha256);

    const std::filesystem::path models_dir_;
    const DownloadLimits limits_;

    mutable std::shared_mutex models_mutex_;     // guards models_
    std::vector<ModelInfo> models_;              // one record per catalogue model, catalogue order
    mutable std::shared_mutex downloads_mutex_;  // guards active_downloads_
    std::set<std::string> active_downloads_;
    mutable std::shared_mutex cancel_mutex_;  // guards cancel_requested_
    std::set<std::string> cancel_requested_;
};

// The managed state through which the commands reach the manager: empty until start-up or the
// first command that needs it fills it. The mutex is held only to look at or store the slot.
class ModelManagerState {
public:
    std::shared_ptr<ModelManager> get() const;
    // Stores `manager`, replacing any held before.
    void store(std::shared_ptr<ModelManager> manager);

private:
    mutable std::mutex mutex_;  // guards manager_
    std::shared_ptr<ModelManager> manager_;
};

}  // namespace qv::summary::summary_engine
