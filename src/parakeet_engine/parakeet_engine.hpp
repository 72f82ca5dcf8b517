#pragma once
// ParakeetEngine: the process-wide owner of the Parakeet catalogue, the folder that holds the model
// files, the check that tells a complete model folder from a missing or damaged one, the slot of the
// one loaded model, the resumable download, the background preparation of downloaded models for this
// processor and the locks that keep them apart.
//
// Lock order: model_lock_ before current_model_ before current_model_name_; active_downloads_ before
// available_models_ (released last); the preparer's mutex is held alone. No lock is held while
// calling out (callbacks, the network).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/transcription/background_load.hpp"
#include "audio/transcription/model_download.hpp"
#include "audio/transcription/model_status.hpp"
#include "parakeet_engine/model.hpp"
#include "rt/cancellation_token.hpp"
#include "util/expected.hpp"

namespace qv::parakeet_engine {

inline constexpr const char* ENGINE_LOG_TARGET = "app_lib::parakeet_engine::parakeet_engine";

enum class QuantizationType { FP32, Int8 };
const char* to_string(QuantizationType q);  // "FP32" / "Int8" (JSON form)
const char* log_name(QuantizationType q);   // "FP32" / "Int8 quantized"

using ModelStatus = qv::audio::transcription::ModelStatus;

struct ParakeetFileSpec {
    std::string name;
    std::uint64_t size;  // exact, in bytes
};

struct ParakeetModelSpec {
    std::string name;
    std::string speed;
    std::string description;
    std::uint32_t size_mb;
    QuantizationType quantization;
    std::string base_url;  // ".../resolve/<revision>", no trailing slash
    std::vector<ParakeetFileSpec> files;
};

// The model-hosting service: HF_ENDPOINT when set (trailing slashes dropped), else https://huggingface.co.
std::string hub_endpoint();

// The shipped catalogue, in its fixed order; base_url follows hub_endpoint() at the time of the call.
std::vector<ParakeetModelSpec> parakeet_model_specs();

struct ModelInfo {
    std::string name;
    std::filesystem::path path;
    std::uint32_t size_mb;
    QuantizationType quantization;
    std::string speed;
    std::string description;
    ModelStatus status;
    // Its optimised copy for this processor is being made in the background (the model is usable
    // meanwhile, opened as it is).
    bool preparing = false;

    nlohmann::ordered_json to_json() const;
};

// One progress report of a download.
struct DownloadProgress {
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    double downloaded_mb = 0;
    double total_mb = 0;
    double speed_mbps = 0;
    std::uint8_t progress = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

using qv::audio::transcription::DOWNLOAD_CANCELLED_TEXT;
using qv::audio::transcription::DownloadError;
using CancelDownloadResult = qv::audio::transcription::CancelDownloadOutcome;

// The registration of one running download, shared by the download, the registry and cancellers.
struct ActiveDownload {
    qv::rt::CancellationToken cancel_token;
    std::mutex mutex;  // guards cleanup_done
    std::condition_variable changed;
    bool cleanup_done = false;

    void cancel() const { cancel_token.cancel(); }
    bool is_cancelled() const { return cancel_token.is_cancelled(); }
    void mark_cleanup_done();
};

struct ActiveDownloads {
    std::map<std::string, std::shared_ptr<ActiveDownload>> by_model;
    std::uint64_t generation = 0;
};

// Limits of the download's HTTP exchange. The defaults are the shipped ones; tests pass shorter ones.
struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(3600)};
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
};

// The state of the background work that makes the optimised copies of downloaded models (see
// prepare_model_copies).
struct CopyPreparer {
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false;                   // a model may lack its copies: look
    bool running = false;                  // a look is under way
    bool cut_short = false;                // the last look stopped for a load: look again after the unload
    bool stopped = false;                  // the engine is gone
    std::optional<std::string> preparing;  // the model being prepared
    std::set<std::string> deleting;        // models whose folders are being removed: left alone
};

class ParakeetEngine {
public:
    ~ParakeetEngine();
    struct Options {
        std::vector<ParakeetModelSpec> catalogue = parakeet_model_specs();
        DownloadLimits limits{};
        // Called on the preparation's thread before it makes a model's copies (tests hold it there).
        std::function<void(const std::string& model)> before_preparing;
    };

    // The Parakeet folder is models_dir/"parakeet", or without one the user's data directory joined
    // with "Quorvantelix v2", "models", "parakeet"; it is created when missing.
    static qv::expected<std::shared_ptr<ParakeetEngine>, std::string> new_with_models_dir(
        const std::optional<std::filesystem::path>& models_dir);
    static qv::expected<std::shared_ptr<ParakeetEngine>, std::string> new_with_models_dir(
        const std::optional<std::filesystem::path>& models_dir, Options options);

    static qv::expected<void, std::string> validate_model_directory(
        const std::filesystem::path& dir, const std::vector<ParakeetFileSpec>& files);

    std::vector<ModelInfo> discover_models();
    // Loads the model and waits for it.
    qv::expected<void, std::string> load_model(const std::string& name);
    // Checks that the model can be loaded (the texts of load_model) and begins its load without
    // waiting; null when that model is already loaded.
    qv::expected<std::shared_ptr<qv::audio::transcription::BackgroundLoad>, std::string> begin_load_model(
        const std::string& name);
    // The load under way, or null.
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> pending_load() const {
        return loads_.pending();
    }
    // The load begun last, ended or not.
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> latest_load() const { return loads_.latest(); }
    // Waits for a load under way, then frees the model.
    bool unload_model();
    bool unload_model_locked();  // the caller holds model_lock_
    bool is_model_loaded();
    std::optional<std::string> get_current_model();
    qv::expected<std::string, std::string> delete_model(const std::string& name);
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float> samples);

    // Download (see download.cpp).
    qv::expected<void, DownloadError> download_model_detailed(const std::string& name,
                                                              ProgressCallback progress);
    qv::expected<void, DownloadError> download_model_detailed_from_source(
        const std::string& name, const std::filesystem::path& model_folder, const std::string& base_url,
        const std::vector<ParakeetFileSpec>& files, ProgressCallback progress);
    void set_downloading_status(const std::string& name, std::uint8_t progress);
    qv::expected<CancelDownloadResult, std::string> cancel_download_with_timeout(
        const std::string& name, std::chrono::milliseconds limit);

    // Looks, in the background and at the lowest priority, for downloaded models without a current
    // optimised copy and makes it; never while a model is loaded or loading (a recording), which
    // opens the model as it is meanwhile. A preparation cut short by a load, or copies a load found
    // missing or damaged, are made after the model is unloaded. Called at launch and after a
    // download is verified.
    void prepare_copies_later();
    // The model whose copies are being made, if any.
    std::optional<std::string> preparing_model() const;
    // Begins no more preparation and waits for the network under way (its copy cannot be cut short):
    // at exit, before the runtime is torn down.
    void stop_preparation();
    // Waits until a look begun after this call has ended (tests and benchmarks); false on timeout.
    bool wait_for_preparation(std::chrono::milliseconds limit);

    const std::filesystem::path& models_dir() const { return models_dir_; }
    const std::vector<ParakeetModelSpec>& catalogue() const { return options_.catalogue; }

private:
    ParakeetEngine(std::filesystem::path models_dir, Options options)
        : models_dir_(std::move(models_dir)), options_(std::move(options)) {}

    struct Run;
    qv::expected<void, DownloadError> download_artifacts(Run& run);
    qv::expected<void, DownloadError> fetch_file(Run& run, const ParakeetFileSpec& file);
    qv::expected<void, DownloadError> finish_download(Run& run, qv::expected<void, DownloadError> result);
    void report(Run& run, bool fixed);
    qv::expected<void, std::string> load_now(const std::string& name, const ModelInfo& info);

    const std::filesystem::path models_dir_;
    const Options options_;

    // The preparation's thread; the engine's destructor stops it and waits for the network it is on.
    void prepare_copies();
    // Whether a model is loaded or loading: a recording uses the processors.
    bool model_in_use();
    // One look over the catalogue; false when cut short by a load (to be retried).
    bool prepare_available_copies(CopyPreparer& preparer);
    std::shared_ptr<CopyPreparer> preparer_ = std::make_shared<CopyPreparer>();
    std::mutex preparer_thread_mutex_;
    std::thread preparer_thread_;  // guarded by preparer_thread_mutex_ once started

    std::mutex model_lock_;  // held for a whole load and for an unload
    std::shared_mutex current_model_mutex_;
    std::unique_ptr<ParakeetModel> current_model_;  // guarded by current_model_mutex_
    std::shared_mutex current_model_name_mutex_;
    std::optional<std::string> current_model_name_;  // guarded by current_model_name_mutex_
    std::shared_mutex available_models_mutex_;
    std::map<std::string, ModelInfo> available_models_;  // guarded by available_models_mutex_
    // Model files of the right size that the runtime could not read as a model, as they were found:
    // the model is listed as corrupted while such a file stays as it is, and a download fetches the
    // file again. Guarded by available_models_mutex_.
    struct DamagedFile {
        std::string file;
        std::filesystem::file_time_type modified;
    };
    std::map<std::string, DamagedFile> damaged_;
    // Whether `name`'s damaged file (if one was found) is still the one found; drops it when not.
    bool still_damaged_locked(const std::string& name, const std::filesystem::path& folder);
    std::mutex active_downloads_mutex_;
    ActiveDownloads active_downloads_;  // guarded by active_downloads_mutex_
    // Last, so that it is destroyed first: it waits for a load under way, which uses the rest.
    qv::audio::transcription::BackgroundLoader loads_;
};

}  // namespace qv::parakeet_engine
