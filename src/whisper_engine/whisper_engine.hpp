#pragma once
// WhisperEngine: the fixed catalogue of twelve Whisper models in one flat models folder, their
// discovery with a status per model, loading one model (with the hardware tier's context settings),
// and decoding 16 kHz mono samples with the tier's decoding profile, the vocabulary prompt and the
// cleaning of typical recogniser hallucinations.
//
// All library calls go through the WhisperBackend given at construction (the real library unless a
// test passes another). Operations block the calling thread; loading and decoding are long.
//
// Locks (each named beside its field): available_models_ is read-locked for a whole load, so a
// discovery waits for a running load; a decoding read-locks context_ for its whole run, so unloading
// or replacing the model waits for running decodings; several decodings may run at once.
// Order: active_downloads_ before available_models_ (discovery, download clean-up); available_models_ (read) before
// current_model_ (read, brief) before context_ (write) before current_model_ (write) (loading).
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
#include <shared_mutex>
#include <string>
#include <vector>

#include "audio/devices/hardware_profile.hpp"
#include "audio/transcription/background_load.hpp"
#include "audio/transcription/model_download.hpp"
#include "audio/transcription/model_status.hpp"
#include "audio/transcription/transcription_engine.hpp"
#include "rt/cancellation_token.hpp"
#include "util/expected.hpp"
#include "whisper_engine/backend.hpp"

namespace qv::whisper_engine {

inline constexpr const char* ENGINE_LOG_TARGET = "app_lib::whisper_engine::whisper_engine";
inline constexpr const char* NO_MODEL_LOADED = "No model loaded. Please load a model first.";

using ModelStatus = qv::audio::transcription::ModelStatus;
using WhisperTranscript = qv::audio::transcription::WhisperTranscript;
using qv::audio::devices::HardwareProfile;
using qv::audio::devices::PerformanceTier;

struct WhisperCatalogueEntry {
    const char* name;
    const char* file_name;  // "ggml-" + name + ".bin"
    const char* accuracy;
    const char* speed;
    std::uint32_t size_mb;  // MiB; the reference of the size rules
    const char* description;
};

// The twelve models in catalogue order (the order of every list the engine returns).
const std::vector<WhisperCatalogueEntry>& whisper_catalogue();

struct ModelInfo {
    std::string name;
    std::filesystem::path path;  // models folder / file_name, whether or not the file exists
    std::uint32_t size_mb = 0;
    std::string accuracy;
    std::string speed;
    std::string description;
    ModelStatus status = ModelStatus::missing();

    // Keys: name, path, size_mb, accuracy, speed, status, description.
    nlohmann::ordered_json to_json() const;
};

// The decoding settings of a performance tier.
struct DecodingProfile {
    std::optional<int> threads;
    int beam_size = 1;
    float temperature = 0;
};
DecodingProfile decoding_profile(const HardwareProfile& hardware);
// Flash attention is on for the High and Ultra tiers.
bool flash_attention_for(PerformanceTier tier);

// ---- download ----

using qv::audio::transcription::CancelDownloadOutcome;
using qv::audio::transcription::DownloadError;

// The account on the model-hosting service that owns the whisper.cpp conversions.
inline constexpr const char* MODEL_OWNER = "ggerganov";
inline constexpr const char* DOWNLOAD_USER_AGENT = "Quorvantelix/2.0.0";

// The address of a catalogue model on the hosting service (qv::hosting::hub_endpoint(), read now):
// <base>/ggerganov/whisper.cpp/resolve/main/ggml-<name>.bin. None for a name outside the catalogue.
std::optional<std::string> model_download_url(const std::string& name);
// The smallest acceptable downloaded file: trunc(size_mb * 0.9) MiB. None outside the catalogue.
std::optional<std::uint64_t> minimum_download_bytes(const std::string& name);
// Where a download of the model file `target` is written until it is complete and valid.
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// Limits of a download's HTTP exchange. The download holds the engine lifecycle lock, so a silent
// server must not hold it for ever; tests pass shorter limits.
struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
};

// A single-value boolean watch: set once to true, or closed when its sender goes without setting
// it. Waiters see either.
class CompletionWatch {
public:
    enum class Wait { Set, TimedOut, Closed };
    void set();
    void close();
    bool is_set() const;
    // Waits until set or closed, at most `limit`.
    Wait wait(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;     // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

// A running download's registration, shared by the download, the engine's map and cancellers; two
// registrations are the same owner only when they are the same object. Discovery reports a
// registered model as Downloading.
struct ActiveDownload {
    qv::rt::CancellationToken cancel_token;
    // Set by the download as the very last step of its finalisation; closed if the registration
    // is dropped without that.
    std::shared_ptr<CompletionWatch> completed = std::make_shared<CompletionWatch>();

    ActiveDownload() = default;
    ActiveDownload(const ActiveDownload&) = delete;
    ActiveDownload& operator=(const ActiveDownload&) = delete;
    ~ActiveDownload() { completed->close(); }
};

// Called on the download's own thread with each reported percentage.
using DownloadProgressFn = std::function<void(std::uint8_t)>;

// An operating-system error as the engine's messages show it: "No such file or directory (os error 2)".
std::string io_error_text(int err);

// Splits the vocabulary text at newlines, commas and semicolons, keeps the first 40 non-empty
// trimmed pieces and stores them joined with ", " as the initial prompt of later decodings.
void set_vocabulary_hint(const std::string& text);

class WhisperEngine {
public:
    struct Options {
        std::shared_ptr<WhisperBackend> backend;  // null: the real library
        std::optional<HardwareProfile> hardware;  // none: the process-wide profile
        DownloadLimits download_limits;  // the shipped limits unless a test shortens them
    };

    // Without a folder: the user's data folder (else the home folder) / "Quorvantelix v2" / "models",
    // not created here. Fails only with "Could not find system data directory".
    static qv::expected<std::shared_ptr<WhisperEngine>, std::string> new_with_models_dir(
        std::optional<std::filesystem::path> models_dir, Options options = {});

    const std::filesystem::path& models_dir() const { return models_dir_; }

    // The twelve entries with their current status; refills the engine's own table.
    std::vector<ModelInfo> discover_models();
    // The first four bytes are a GGML/GGUF magic in either byte order.
    static qv::expected<void, std::string> validate_model_file(const std::filesystem::path& path);

    // Loading needs a discovery first: names are looked up only in the engine's table.
    qv::expected<void, std::string> load_model(const std::string& name);
    // Refuses what load_model refuses before reading the file, then begins the load without waiting;
    // null when that model is already loaded.
    qv::expected<std::shared_ptr<qv::audio::transcription::BackgroundLoad>, std::string> begin_load_model(
        const std::string& name);
    // The load under way, or null.
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> pending_load() const { return loads_.pending(); }
    // The load begun last, ended or not.
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> latest_load() const { return loads_.latest(); }
    // True when a model was loaded; the name is cleared either way. Waits for a load under way and
    // for running decodings.
    bool unload_model();
    bool is_model_loaded();
    std::optional<std::string> get_current_model();

    // Cleaned text, confidence and partial flag (always false). `language`: none or "auto" detects,
    // "auto-translate" detects and translates into English, anything else is the language code.
    // An override sets temperature 0, replaces the language unless it is "auto", and drops the prompt.
    qv::expected<WhisperTranscript, std::string> transcribe_audio_with_confidence_and_prompt(
        std::vector<float> samples, std::optional<std::string> language,
        std::optional<std::string> language_override);
    qv::expected<WhisperTranscript, std::string> transcribe_audio_with_confidence(
        std::vector<float> samples, std::optional<std::string> language);
    // The cleaned text only, with the numbered call log and the short-audio notice.
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float> samples,
                                                            std::optional<std::string> language);

    // Texts a whisper_full_params points at; they must outlive the decoding that uses the params.
    struct ParamTexts {
        std::string language;
        std::shared_ptr<const std::string> prompt;
    };
    // The shared decoding parameters (suppression, thresholds, temperature, prompt, threads).
    static void apply_quality_params_with_prompt(whisper_full_params& params, const DecodingProfile& profile,
                                                 const std::optional<std::string>& language_override,
                                                 ParamTexts& texts);

    static std::string clean_repetitive_text(const std::string& text);

    void register_active_download(const std::string& name, std::shared_ptr<ActiveDownload> download);
    void unregister_active_download(const std::string& name);

    // Downloads a catalogue model into the models folder (download.cpp). "Unsupported model: {}"
    // before any request for a name outside the catalogue. Blocks until the download has ended.
    qv::expected<void, DownloadError> download_model(const std::string& name, DownloadProgressFn progress);
    // The whole download from `url` into models folder / "ggml-<name>.bin": reservation, transfer,
    // validation and clean-up. The file arrives under partial_download_path and replaces the model
    // file only when complete and valid: a failure or cancellation leaves what was there untouched
    // (Available when it is a valid model, else Missing).
    qv::expected<void, DownloadError> download_model_from_url(const std::string& name, const std::string& url,
                                                              DownloadProgressFn progress);
    // Asks the running download of `name` to stop and waits at most `limit` for its clean-up.
    qv::expected<CancelDownloadOutcome, std::string> cancel_download_with_timeout(
        const std::string& name, std::chrono::milliseconds limit);

    // Deletes an Available or Corrupted model's file and marks it Missing; the confirmation text.
    qv::expected<std::string, std::string> delete_model(const std::string& name);

private:
    WhisperEngine(std::filesystem::path models_dir, Options options);

    const HardwareProfile& hardware() const;
    // Steps 1-8 of every decoding: the parameters over `texts`.
    whisper_full_params decoding_params(const DecodingProfile& profile,
                                        const std::optional<std::string>& language,
                                        const std::optional<std::string>& language_override,
                                        ParamTexts& texts) const;
    qv::expected<std::shared_ptr<ActiveDownload>, DownloadError> reserve_active_download(const std::string& name);
    qv::expected<void, DownloadError> download_model_with_owner(const std::string& name, const std::string& url,
                                                                const std::filesystem::path& target,
                                                                const ActiveDownload& owner,
                                                                const DownloadProgressFn& progress);
    qv::expected<void, DownloadError> finish_download(const std::string& name,
                                                      const std::filesystem::path& target,
                                                      const std::filesystem::path& partial,
                                                      const std::shared_ptr<ActiveDownload>& owner,
                                                      qv::expected<void, DownloadError> result);
    // Sets the status of a model the table knows; a name without an entry is left alone.
    void set_model_status(const std::string& name, ModelStatus status,
                          std::optional<std::filesystem::path> path = std::nullopt);
    bool is_owner(const std::string& name, const std::shared_ptr<ActiveDownload>& owner);

    // The refusal text for a model that cannot be loaded; the caller holds available_models_mutex_.
    std::optional<std::string> load_refusal_locked(const std::string& name) const;
    qv::expected<void, std::string> load_now(const std::string& name);
    bool unload_now();

    qv::expected<SegmentTexts, std::string> decode(const std::vector<float>& samples,
                                                   const std::optional<std::string>& language,
                                                   const std::optional<std::string>& language_override);

    const std::filesystem::path models_dir_;
    const std::shared_ptr<WhisperBackend> backend_;
    const std::optional<HardwareProfile> hardware_;
    const DownloadLimits download_limits_;

    std::shared_mutex context_mutex_;
    std::shared_ptr<WhisperBackend::Context> context_;  // guarded by context_mutex_

    std::shared_mutex current_model_mutex_;
    std::optional<std::string> current_model_;  // guarded by current_model_mutex_

    std::shared_mutex available_models_mutex_;
    std::map<std::string, ModelInfo> available_models_;  // guarded by available_models_mutex_
    // Model files the library could not load, by model, with the modification time they had: such a
    // model is listed as corrupted while its file stays as it is (a download replaces it).
    mutable std::mutex damaged_mutex_;
    mutable std::map<std::string, std::filesystem::file_time_type> damaged_;  // guarded by damaged_mutex_
    bool still_damaged(const std::string& name, const std::filesystem::path& file) const;

    std::mutex short_audio_streak_mutex_;
    bool short_audio_streak_ = false;  // guarded by short_audio_streak_mutex_
    std::mutex short_audio_warned_mutex_;
    bool short_audio_warned_ = false;  // guarded by short_audio_warned_mutex_
    std::mutex transcription_count_mutex_;
    std::uint64_t transcription_count_ = 0;  // guarded by transcription_count_mutex_

    std::mutex active_downloads_mutex_;
    std::map<std::string, std::shared_ptr<ActiveDownload>> active_downloads_;  // guarded by it

    // Last, so that it is destroyed first: it waits for a load under way, which uses the rest.
    qv::audio::transcription::BackgroundLoader loads_;
};

}  // namespace qv::whisper_engine
