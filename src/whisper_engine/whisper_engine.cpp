/*
 * Finds model files on disk, loads one of them through the back end, decodes audio with it and
 * cleans the resulting text. Discovery fills the table of models that loading consults, so a model
 * cannot be loaded before a discovery has listed it. Loads go through loads_, which runs load_now;
 * that swaps the context and the current name. Decodings share the context lock while an unload
 * takes it alone, so a model is not freed under a running decoding. The vocabulary hint and its
 * prompt cache belong to the process and serve every engine in it.
 */
#include "whisper_engine/whisper_engine.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_map>

#include "platform/build_os.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::whisper_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* T = ENGINE_LOG_TARGET;
constexpr std::uint64_t MIB = 1'048'576;
// Bytes, not characters: text outside ASCII reaches the limit with fewer letters.
constexpr std::size_t PROMPT_LIMIT_BYTES = 600;
constexpr std::size_t HINT_TERMS = 40;

// The vocabulary that becomes the initial prompt; absent until set_vocabulary_hint.
std::mutex VOCABULARY_HINT_MUTEX;
std::optional<std::string> VOCABULARY_HINT;  // guarded by VOCABULARY_HINT_MUTEX

// The last prompt and the copy the library was given. A decoding holds its own reference to the
// copy, so replacing the cache never frees a prompt another decoding is still reading.
struct PromptCache {
    // The key of the cache: a prompt equal to it gets the existing copy back.
    std::string text;
    std::shared_ptr<const std::string> copy;
};
std::mutex PROMPT_CACHE_MUTEX;
PromptCache PROMPT_CACHE;  // guarded by PROMPT_CACHE_MUTEX

std::string trimmed(std::string_view s) { return std::string(qv::unicode::trim_unicode(s)); }

// Counts code points and stops at the fourth, so a result of 4 means "more than three". Malformed
// byte sequences all decode to the same negative value and count as one character.
std::size_t distinct_chars(const std::string& text) {
    std::set<UChar32> seen;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        seen.insert(c);
        if (seen.size() > 3) break;
    }
    return seen.size();
}

// True when `phrase` stands in `text` as whole words: no letter or digit right before or after it,
// so "[Applause]" and "laughter." match while "slaughter" and "applauses" do not.
bool contains_whole_words(const std::string& text, std::string_view phrase) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    // U8_NEXT and U8_PREV give a negative value for malformed bytes, which therefore count as a
    // word boundary.
    auto is_word_char = [](UChar32 c) { return c >= 0 && (u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)); };
    // A hit inside a longer word does not end the search. In "slaughter laughter" the hit at 1 is
    // refused for the "s" before it, and the search goes on from 2 and accepts the one at 10.
    for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
        bool bounded = true;
        if (at > 0) {
            int32_t i = static_cast<int32_t>(at);
            UChar32 c;
            U8_PREV(s, 0, i, c);
            bounded = !is_word_char(c);
        }
        if (bounded && at + phrase.size() < text.size()) {
            int32_t i = static_cast<int32_t>(at + phrase.size());
            UChar32 c;
            U8_NEXT(s, i, len, c);
            bounded = !is_word_char(c);
        }
        if (bounded) return true;
    }
    return false;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_at_char_boundary(const std::string& s, std::size_t limit) {
    return unicode::cut_at_boundary(s, limit);
}

// The prompt of a decoding without an override: the trimmed hint, cut to 600 bytes, through the cache.
std::shared_ptr<const std::string> vocabulary_prompt() {
    std::optional<std::string> hint;
    {
        // The hint is copied out so that trimming and cutting run without the lock, and the two
        // mutexes are never held together here.
        std::lock_guard lock(VOCABULARY_HINT_MUTEX);
        hint = VOCABULARY_HINT;
    }
    if (!hint) return nullptr;
    const std::string prompt = cut_at_char_boundary(trimmed(*hint), PROMPT_LIMIT_BYTES);
    if (prompt.empty()) return nullptr;
    std::lock_guard lock(PROMPT_CACHE_MUTEX);
    // An unchanged prompt keeps its copy; a changed one gets a new string rather than an edit in
    // place, since decodings may still point into the old one.
    if (!PROMPT_CACHE.copy || PROMPT_CACHE.text != prompt) {
        PROMPT_CACHE.text = prompt;
        PROMPT_CACHE.copy = std::make_shared<const std::string>(prompt);
    }
    return PROMPT_CACHE.copy;
}

// min(n / 100, 0.9) + 0.1 over the untrimmed byte length; 0.1 for an empty text.
float segment_score(const std::string& text) {
    // A segment of 45 bytes scores 0.45 + 0.1 = 0.55, and one of 90 bytes or more reaches the top
    // score of 1.0.
    if (text.empty()) return 0.1f;
    return std::min(static_cast<float>(text.size()) / 100.0f, 0.9f) + 0.1f;
}

}  // namespace

// Takes the errno value as an argument, so the caller must read it before another library call can
// change it. On Linux, 2 gives "No such file or directory (os error 2)".
std::string io_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

const std::vector<WhisperCatalogueEntry>& whisper_catalogue() {
    // The order here is the order discover_models returns. Names must stay unique because they key
    // the model table, and the size in MB is more than a display value: discovery derives from it
    // the smallest file it accepts.
    static const std::vector<WhisperCatalogueEntry> catalogue = {
        {"tiny", "ggml-tiny.bin", "Decent", "Very Fast", 74, "Fastest processing, good for real-time use"},
        {"base", "ggml-base.bin", "Good", "Fast", 142, "Good balance of speed and accuracy"},
        {"small", "ggml-small.bin", "Good", "Medium", 466, "Better accuracy, moderate speed"},
        {"medium", "ggml-medium.bin", "High", "Slow", 1463, "High accuracy for professional use"},
        {"large-v3-turbo", "ggml-large-v3-turbo.bin", "Highest", "Fast", 1549,
         "Recommended — best accuracy/latency in our benchmark"},
        {"large-v3", "ggml-large-v3.bin", "Highest", "Medium", 2951,
         "Largest model — same accuracy as turbo in our benchmark, slower"},
        {"tiny-q5_1", "ggml-tiny-q5_1.bin", "Decent", "Very Fast", 31,
         "Quantized tiny model, ~50% faster processing"},
        {"base-q5_1", "ggml-base-q5_1.bin", "Good", "Fast", 57,
         "Quantized base model, good speed/accuracy balance"},
        {"small-q5_1", "ggml-small-q5_1.bin", "Good", "Fast", 181,
         "Quantized small model, faster than f16 version"},
        {"medium-q5_0", "ggml-medium-q5_0.bin", "High", "Medium", 514,
         "Quantized medium model, professional quality"},
        {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", "High", "Medium", 547,
         "Quantized large model, best balance"},
        {"large-v3-q5_0", "ggml-large-v3-q5_0.bin", "High", "Slow", 1031,
         "Quantized large model, high accuracy"},
    };
    return catalogue;
}

nlohmann::ordered_json ModelInfo::to_json() const {
    // An ordered object, so the keys come out in this order. The size is the catalogue's figure,
    // not the file's size on disk.
    return {
        {"name", name},   {"path", path.string()},      {"size_mb", size_mb},        {"accuracy", accuracy},
        {"speed", speed}, {"status", status.to_json()}, {"description", description}};
}

DecodingProfile decoding_profile(const HardwareProfile& hardware) {
    // The number of cores only lowers a tier's thread limit: Ultra with 12 cores decodes on 8
    // threads, with 6 cores on 6. Low uses two threads whatever the count.
    const int cores = hardware.cpu_cores;
    switch (hardware.performance_tier) {
        case PerformanceTier::Low:
            return {2, 1, 0.4f};
        case PerformanceTier::Medium:
            return {std::min(cores, 4), 2, 0.3f};
        case PerformanceTier::High:
            return {std::min(cores, 6), 3, 0.2f};
        case PerformanceTier::Ultra:
            return {std::min(cores, 8), 5, 0.1f};
    }
    // Reached only for a value outside the enumeration, which is treated like High.
    return {std::min(cores, 6), 3, 0.2f};
}

bool flash_attention_for(PerformanceTier tier) {
    return tier == PerformanceTier::High || tier == PerformanceTier::Ultra;
}

void set_vocabulary_hint(const std::string& text) {
    // Splits at newlines, commas and semicolons, drops blank pieces and joins the rest with ", ":
    // "beam; API,,Q3" becomes "beam, API, Q3". The separators are ASCII and never occur inside a
    // UTF-8 sequence, so going byte by byte cannot split a character. Terms after the fortieth are
    // dropped.
    std::vector<std::string> terms;
    std::size_t start = 0;
    // Runs one step past the last byte so that the final term, which has no separator after it, is
    // taken too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != ',' && text[i] != ';') continue;
        std::string piece = trimmed(std::string_view(text).substr(start, i - start));
        if (!piece.empty() && terms.size() < HINT_TERMS) terms.push_back(std::move(piece));
        start = i + 1;
    }
    std::string joined;
    for (const auto& t : terms) joined += (joined.empty() ? "" : ", ") + t;
    std::lock_guard lock(VOCABULARY_HINT_MUTEX);
    // Used from the next decoding that builds its prompt; one already running keeps the prompt it
    // took. Blank text is stored as an empty hint, and vocabulary_prompt then gives no prompt.
    VOCABULARY_HINT = std::move(joined);
}

WhisperEngine::WhisperEngine(fs::path models_dir, Options options)
    : models_dir_(std::move(models_dir)),
      backend_(options.backend ? std::move(options.backend) : whisper_cpp_backend()),
      hardware_(options.hardware),
      download_limits_(options.download_limits) {}

qv::expected<std::shared_ptr<WhisperEngine>, std::string> WhisperEngine::new_with_models_dir(
    std::optional<fs::path> models_dir, Options options) {
    // Comes before anything else here touches the library, so that its messages already go to the
    // log.
    install_library_log();
    fs::path folder;
    if (models_dir) {
        folder = *models_dir;
    } else {
        qv::log::warn(T, "WhisperEngine: No models directory provided, using fallback path");
        // The user data folder is preferred and the home folder is the second choice; creation
        // fails only when neither is known. The folder is not created or looked into here, so
        // discover_models must run before a load.
        auto base = qv::platform::user_data_dir();
        if (!base) base = qv::platform::home_dir();
        if (!base) return qv::unexpected(std::string("Could not find system data directory"));
        folder = *base / "Quorvantelix v2" / "models";
    }
    qv::log::info(T, "WhisperEngine using models directory: {}", folder.string());
#ifdef NDEBUG
    qv::log::info(T, "Debug mode: {}", false);
#else
    qv::log::info(T, "Debug mode: {}", true);
#endif
    if constexpr (qv::platform::MACOS_BUILD) {
        qv::log::info(T, "macOS detected - attempting to enable Metal GPU acceleration");
        qv::log::info(T, "Hardware acceleration support: {}", "enabled");
    } else {
        const ComputeBackends backends = compute_backends();
        qv::log::info(T, "Linux detected - whisper.cpp back ends: {}", backends.names);
        qv::log::info(T, "Hardware acceleration support: {}", backends.gpu ? "enabled" : "disabled (CPU only)");
    }
    return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(folder), std::move(options)));
}

const HardwareProfile& WhisperEngine::hardware() const {
    // A profile given in the options wins over the detected one, which lets a caller fix the tier
    // and with it the decoding settings.
    return hardware_ ? *hardware_ : qv::audio::devices::hardware_profile();
}

// ---- discovery ----

qv::expected<void, std::string> WhisperEngine::validate_model_file(const fs::path& path) {
    // Looks at the first four bytes only, so a file that is damaged further in passes; load_now
    // finds that out when the library refuses it.
    std::ifstream in(path, std::ios::binary);
    if (!in) return qv::unexpected(fmt::format("Failed to open model file: {}", io_error_text(errno)));
    char magic[4];
    if (!in.read(magic, 4))
        return qv::unexpected(std::string("Failed to read model file header: failed to fill whole buffer"));
    // The length is given because the four bytes have no terminator.
    const std::string_view m(magic, 4);
    // Each signature is accepted in both byte orders: a magic number stored as a little-endian
    // integer reads backwards, so "ggml" appears as "lmgg".
    for (const char* accepted : {"ggml", "ggmf", "GGUF", "lmgg", "fmgg", "FUGG"})
        if (m == accepted) return {};
    return qv::unexpected(fmt::format("Invalid model file: missing GGML/GGUF magic number. Found: {}",
                                      qv::text::debug_str(qv::unicode::decode_lossy(m))));
}

std::vector<ModelInfo> WhisperEngine::discover_models() {
    // The files are examined before any lock is taken, so slow disk access does not hold up
    // readers of the table; the verdicts are then merged with the running downloads and the table
    // is replaced as a whole.
    std::vector<ModelInfo> found;
    for (const auto& e : whisper_catalogue()) {
        ModelInfo info{e.name,        models_dir_ / e.file_name, e.size_mb, e.accuracy, e.speed,
                       e.description, ModelStatus::missing()};
        std::error_code ec;
        const std::uint64_t size = fs::file_size(info.path, ec);
        // Nine tenths of the catalogue size, rounded down: for 74 MB this is 66.6, so 66. A file
        // of 65 MB is listed as corrupted, one of 66 MB goes on to the header check.
        const auto expected_mb = static_cast<std::uint64_t>(std::floor(static_cast<double>(e.size_mb) * 0.9));
        // A file that cannot be measured or is smaller than 1 MiB keeps the status missing.
        if (!ec && size >= MIB) {
            if (size >= 2 * MIB && size / MIB >= expected_mb) {
                // A good header is not enough when the library has already refused this very file;
                // without this test the model would be offered as available again after each
                // discovery.
                if (validate_model_file(info.path) && still_damaged(e.name, info.path)) {
                    info.status = ModelStatus::corrupted(size, expected_mb * MIB);
                } else if (validate_model_file(info.path)) {
                    info.status = ModelStatus::available();
                } else {
                    info.status = ModelStatus::corrupted(size, expected_mb * MIB);
                    qv::log::warn(T,
                                  "Model file {} has correct size but appears corrupted (failed validation)",
                                  e.file_name);
                }
            } else {
                info.status = ModelStatus::corrupted(size, expected_mb * MIB);
                qv::log::warn(T, "Model file {} exists but is corrupted ({} MB, expected ~{} MB)",
                              e.file_name, size / MIB, e.size_mb);
            }
        }
        found.push_back(std::move(info));
    }

    // Both locks are held together, downloads first, so the active set cannot change while the
    // table is rebuilt; other code needing both must keep this order. A running load holds the
    // table's lock shared until it ends, so a discovery waits here for it.
    std::lock_guard downloads(active_downloads_mutex_);
    std::unique_lock models(available_models_mutex_);
    for (auto& info : found) {
        // A running download overrides the verdict from disk, where a half-written file would look
        // missing or corrupted.
        if (!active_downloads_.contains(info.name)) continue;
        std::uint8_t progress = 0;
        // The progress lives only in the old table entry, so it is carried over before the table
        // is cleared; a download not yet listed as such starts at 0.
        if (auto old = available_models_.find(info.name);
            old != available_models_.end() && old->second.status.kind() == ModelStatus::Kind::Downloading)
            progress = old->second.status.progress();
        info.status = ModelStatus::downloading(progress);
    }
    available_models_.clear();
    for (const auto& info : found) available_models_.emplace(info.name, info);
    return found;
}

void WhisperEngine::register_active_download(const std::string& name,
                                             std::shared_ptr<ActiveDownload> download) {
    // Changes the active set only: the table shows the model as downloading from the next
    // discovery on. A second registration under the same name replaces the first.
    std::lock_guard lock(active_downloads_mutex_);
    active_downloads_[name] = std::move(download);
}

void WhisperEngine::unregister_active_download(const std::string& name) {
    // A name that is not registered is ignored. The model's new status comes from the file at the
    // next discovery.
    std::lock_guard lock(active_downloads_mutex_);
    active_downloads_.erase(name);
}

// ---- loading ----

bool WhisperEngine::still_damaged(const std::string& name, const fs::path& file) const {
    // Recognises the refused file by its modification time. A different time means the file was
    // replaced, so the record is dropped and the new file gets its chance; a time that cannot be
    // read drops it as well.
    std::lock_guard lock(damaged_mutex_);
    const auto it = damaged_.find(name);
    if (it == damaged_.end()) return false;
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    if (!ec && modified == it->second) return true;
    damaged_.erase(name);
    return false;
}

std::optional<std::string> WhisperEngine::load_refusal_locked(const std::string& name) const {
    // The caller must hold available_models_mutex_, shared or exclusive, since the iterator points
    // into the table. No value means the model may be loaded; before the first discovery every
    // name is "not found".
    const auto it = available_models_.find(name);
    if (it == available_models_.end()) return fmt::format("Model {} not found", name);
    const ModelInfo& info = it->second;
    switch (info.status.kind()) {
        case ModelStatus::Kind::Downloading:
            return fmt::format("Model {} is currently downloading", name);
        case ModelStatus::Kind::Corrupted:
            return fmt::format("Model {} is corrupted and cannot be loaded", name);
        case ModelStatus::Kind::Error:
            return fmt::format("Model {} has error: {}", name, info.status.error_text());
        case ModelStatus::Kind::Missing:
            return fmt::format("Model {} is not downloaded", name);
        case ModelStatus::Kind::Available:
            break;
    }
    return std::nullopt;
}

qv::expected<void, std::string> WhisperEngine::load_model(const std::string& name) {
    // The blocking form: it begins the load like begin_load_model and waits for its outcome.
    return qv::audio::transcription::wait_for_begun(begin_load_model(name));
}

qv::expected<std::shared_ptr<qv::audio::transcription::BackgroundLoad>, std::string>
WhisperEngine::begin_load_model(const std::string& name) {
    {
        // Refuses at once, without starting a load. The lock is released before the load begins,
        // so load_now has to check again.
        std::shared_lock models(available_models_mutex_);
        if (auto refused = load_refusal_locked(name)) return qv::unexpected(*refused);
    }
    // The current name counts only while no load is pending, because a pending one may be about to
    // replace that model.
    if (!loads_.pending() && get_current_model() == name) {
        qv::log::info(T, "Model {} is already loaded, skipping reload", name);
        // A null load with no error means there is nothing to wait for.
        return std::shared_ptr<qv::audio::transcription::BackgroundLoad>();
    }
    // The name is copied because the caller's string may be gone when the load runs. The engine is
    // captured as a bare pointer, so it must outlive the load.
    return loads_.begin(name, [this, name] { return load_now(name); });
}

qv::expected<void, std::string> WhisperEngine::load_now(const std::string& name) {
    // Keeps a discovery from clearing the table while `info` refers to an entry in it.
    std::shared_lock models(available_models_mutex_);  // held until the load has ended
    // The status may have changed between begin_load_model's check and this point.
    if (auto refused = load_refusal_locked(name)) return qv::unexpected(*refused);
    const ModelInfo& info = available_models_.find(name)->second;

    const std::optional<std::string> current = get_current_model();
    // An earlier load may have brought in the same model since this one was requested.
    if (current == name) {
        qv::log::info(T, "Model {} is already loaded, skipping reload", name);
        return {};
    }
    // The old model is freed first, so two models do not occupy memory together. The price is that
    // a failed load leaves the engine with no model at all.
    if (current) {
        qv::log::info(T, "Unloading current model '{}' before loading '{}'", *current, name);
        // Not unload_model: that waits for the loads to become idle, and this code is itself
        // running inside one.
        unload_now();
    }
    qv::log::info(T, "Loading model: {}", name);

    const HardwareProfile& hw = hardware();
    const DecodingProfile profile = decoding_profile(hw);
    whisper_context_params params = whisper_context_default_params();
    // Requested on every machine; whisper.cpp falls back to the processor when it finds no usable
    // GPU.
    params.use_gpu = true;
    params.flash_attn = flash_attention_for(hw.performance_tier);
    params.gpu_device = 0;
    const std::string compiled_backend =
        qv::platform::macos_or_linux<std::string>("Metal", compute_backends().names);
    qv::log::info(T,
                  "Whisper acceleration decision: compiled_backend={} runtime_detected_gpu={} use_gpu={} "
                  "flash_attn={} gpu_device={}",
                  compiled_backend, qv::audio::devices::to_string(hw.gpu_type), params.use_gpu, params.flash_attn,
                  params.gpu_device);

    // The path's own bytes go to the library, so any file name the folder holds can be opened.
    auto context = backend_->init_from_file(info.path.string(), params);
    if (!context) {
        // The file passed the size and header checks, yet the library cannot read it as a model: it
        // is damaged, and listed as corrupted (with its delete and download) until it is replaced.
        std::error_code ec;
        // The time is the mark still_damaged compares. If it cannot be read nothing is recorded,
        // and discovery judges the file by size and header alone. The table is held shared here,
        // so its entry stays as it is until the next discovery.
        const auto modified = fs::last_write_time(info.path, ec);
        if (!ec) {
            std::lock_guard lock(damaged_mutex_);
            damaged_[name] = modified;
        }
        return qv::unexpected(fmt::format(
            "Failed to load model {}: {}. The model is damaged: download it again from the Models settings.",
            name, context.error()));
    }
    {
        // Context and name are set under separate locks, so for a moment a model can be loaded
        // while get_current_model still gives none.
        std::unique_lock lock(context_mutex_);
        context_ = std::move(*context);
    }
    {
        std::unique_lock lock(current_model_mutex_);
        current_model_ = name;
    }
    qv::log::info(
        T, "Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: {})", name,
        qv::platform::macos_or_linux<std::string>(
            params.flash_attn ? "Metal GPU with Flash Attention (Ultra-Fast)" : "Metal GPU acceleration",
            params.flash_attn ? compiled_backend + " with Flash Attention" : compiled_backend),
        qv::audio::devices::to_string(hw.performance_tier), profile.beam_size,
        profile.threads ? fmt::format("Some({})", *profile.threads) : std::string("None"));
    return {};
}

bool WhisperEngine::unload_model() {
    // Without this wait a load in progress could put its model in place right after the unload.
    loads_.wait_idle();
    return unload_now();
}

bool WhisperEngine::unload_now() {
    std::unique_lock context(context_mutex_);  // waits for running decodings
    // Taking the reference out first lets the model be freed explicitly, before the log line, and
    // tells whether there was one. The context lock is kept until the name is cleared, so no new
    // decoding or load can slip in between; the order is context first, then name.
    std::shared_ptr<WhisperBackend::Context> old = std::move(context_);
    context_.reset();
    const bool had = old != nullptr;
    if (had) {
        old.reset();
        qv::log::info(T, "📉Whisper model unloaded");
    }
    std::unique_lock name(current_model_mutex_);
    current_model_.reset();
    return had;
}

bool WhisperEngine::is_model_loaded() {
    std::shared_lock lock(context_mutex_);
    return context_ != nullptr;
}

std::optional<std::string> WhisperEngine::get_current_model() {
    std::shared_lock lock(current_model_mutex_);
    return current_model_;
}

// ---- decoding ----

void WhisperEngine::apply_quality_params_with_prompt(whisper_full_params& params,
                                                     const DecodingProfile& profile,
                                                     const std::optional<std::string>& language_override,
                                                     ParamTexts& texts) {
    // Runs after decoding_params has set the language, and either adds the vocabulary prompt or
    // applies the override. `texts` owns the strings the parameters point to, so it has to outlive
    // them.
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.temperature = profile.temperature;
    params.max_initial_ts = 1.0f;
    // whisper.cpp decodes again at a higher temperature when a result fails the entropy or
    // log-probability limits below; from 0.2 the attempts go 0.2, 0.4, 0.6 and so on up to 1.0.
    params.temperature_inc = 0.2f;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.55f;
    // Text of earlier decodings is not used as context, so an error in one chunk does not carry
    // over into the next.
    params.no_context = true;
    // An override replaces the tier's temperature with 0 and leaves the vocabulary prompt out.
    // With "auto" it still does both, but the language chosen by decoding_params stays.
    if (language_override) {
        params.temperature = 0.0f;
        if (*language_override != "auto") {
            // The pointer is taken again after the assignment, which may move the string's buffer
            // that the parameter pointed to.
            texts.language = *language_override;
            params.language = texts.language.c_str();
        }
    } else {
        // The reference in `texts` keeps this prompt alive even if a new hint replaces the cached
        // copy during the decoding.
        texts.prompt = vocabulary_prompt();
        if (texts.prompt) params.initial_prompt = texts.prompt->c_str();
    }
    // Without a value the library's own default thread count stays.
    if (profile.threads) params.n_threads = *profile.threads;
}

whisper_full_params WhisperEngine::decoding_params(const DecodingProfile& profile,
                                                   const std::optional<std::string>& language,
                                                   const std::optional<std::string>& language_override,
                                                   ParamTexts& texts) const {
    // The result holds raw pointers into `texts`, so the caller must keep that object alive and in
    // place until the decoding has ended.
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = profile.beam_size;
    params.beam_search.patience = 1.0f;
    params.language = nullptr;  // automatic detection
    params.translate = false;
    // "auto-translate" detects the spoken language and translates to English, "auto" or no value
    // only detects it, and anything else is passed on as the language code.
    if (language == "auto-translate") {
        params.translate = true;
    } else if (language && *language != "auto") {
        texts.language = *language;
        params.language = texts.language.c_str();
    }
    params.no_timestamps = true;
    params.token_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // Has to follow the language choice above, because an override overwrites it.
    apply_quality_params_with_prompt(params, profile, language_override, texts);
    // Counted in characters; whisper.cpp applies it only with token_timestamps on, which is why
    // that is set although no timestamps are asked for.
    params.max_len = 200;
    params.single_segment = false;
    return params;
}

qv::expected<WhisperTranscript, std::string> WhisperEngine::transcribe_audio_with_confidence_and_prompt(
    std::vector<float> samples, std::optional<std::string> language,
    std::optional<std::string> language_override) {
    std::shared_lock context(context_mutex_);  // held through the decoding and the reading of segments
    // Checked under the lock, so the model cannot be unloaded between this test and the decoding.
    if (!context_) return qv::unexpected(std::string(NO_MODEL_LOADED));
    ParamTexts texts;
    const whisper_full_params params =
        decoding_params(decoding_profile(hardware()), language, language_override, texts);
    auto segments = backend_->full_with_state(*context_, params, samples);
    if (!segments) return qv::unexpected(std::move(segments).error());

    std::string text;
    float score = 0;
    std::size_t counted = 0;
    for (const auto& segment : *segments) {
        // A segment without text neither adds words nor counts towards the average.
        if (!segment) continue;
        const std::string raw = qv::unicode::decode_lossy(*segment);
        // Scored before trimming, so a segment of blanks lowers or raises the confidence although
        // it adds no text. Segments of 45 and 120 bytes give (0.55 + 1.0) / 2 = 0.775.
        score += segment_score(raw);
        ++counted;
        const std::string t = trimmed(raw);
        if (t.empty()) continue;
        if (!text.empty()) text += ' ';
        text += t;
    }
    WhisperTranscript out;
    out.text = clean_repetitive_text(trimmed(text));
    // Rests on segment lengths alone, not on the model's probabilities, and is taken before
    // cleaning: a text that cleaning empties still has a confidence above zero.
    out.confidence = counted == 0 ? 0.0f : score / static_cast<float>(counted);
    out.is_partial = false;
    return out;
}

qv::expected<WhisperTranscript, std::string> WhisperEngine::transcribe_audio_with_confidence(
    std::vector<float> samples, std::optional<std::string> language) {
    // With no override, the vocabulary prompt and the tier's temperature apply.
    return transcribe_audio_with_confidence_and_prompt(std::move(samples), std::move(language), std::nullopt);
}

qv::expected<std::string, std::string> WhisperEngine::transcribe_audio(std::vector<float> samples,
                                                                       std::optional<std::string> language) {
    // Decodes as the confidence variant does without an override, but returns only the text and
    // thins out its log lines for short and frequent audio. The shared lock lets several decodings
    // run at once, which is why the counters and flags below have locks of their own.
    std::shared_lock context(context_mutex_);
    if (!context_) return qv::unexpected(std::string(NO_MODEL_LOADED));
    ParamTexts texts;
    const whisper_full_params params =
        decoding_params(decoding_profile(hardware()), language, std::nullopt, texts);

    // Assumes 16 kHz samples: 8000 of them are 0.5 s.
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    bool warn_due = false;
    bool start_log_allowed = true;
    // The first short input of a streak warns and may log its start; later ones do neither. An
    // input of at least one second ends the streak and allows the warning again.
    if (duration < 1.0) {
        bool old_streak;
        {
            std::lock_guard lock(short_audio_streak_mutex_);
            old_streak = short_audio_streak_;
        }
        {
            std::lock_guard lock(short_audio_warned_mutex_);
            if (!short_audio_warned_) {
                short_audio_warned_ = true;
                warn_due = true;
            }
        }
        start_log_allowed = !old_streak;
        // The warning flag's lock is already released here. The branch below takes it while
        // holding the streak's lock, so nesting the two the other way round could deadlock.
        std::lock_guard lock(short_audio_streak_mutex_);
        short_audio_streak_ = true;
    } else {
        std::lock_guard lock(short_audio_streak_mutex_);
        if (short_audio_streak_) {
            qv::log::info(T, "Audio duration normalized, resuming transcription");
            std::lock_guard warned(short_audio_warned_mutex_);
            short_audio_warned_ = false;
        }
        short_audio_streak_ = false;
    }
    if (warn_due)
        qv::log::warn(
            T,
            "Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. "
            "Further short audio warnings will be suppressed.",
            duration);
    std::uint64_t k;
    {
        std::lock_guard lock(transcription_count_mutex_);
        // The number is kept in a local because other decodings may raise the counter meanwhile.
        // It counts attempts, so a failed decoding uses one up too.
        k = ++transcription_count_;
    }
    if (start_log_allowed && (k % 10 == 0 || duration > 10.0))
        qv::log::info(T, "Starting transcription #{} of {} samples ({:.1f}s duration)", k, samples.size(),
                      duration);

    auto segments = backend_->full_with_state(*context_, params, samples);
    if (!segments) return qv::unexpected(std::move(segments).error());
    std::string joined;
    for (const auto& segment : *segments) {
        if (!segment) continue;
        const std::string t = trimmed(qv::unicode::decode_lossy(*segment));
        if (t.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += t;
    }
    // Kept so that the log can show what the cleaning changed.
    const std::string before = trimmed(joined);
    const std::string cleaned = clean_repetitive_text(before);
    if (!cleaned.empty()) {
        if (cleaned != before)
            qv::log::info(T, "Cleaned repetitive transcription #{}: '{}' -> '{}'", k, before, cleaned);
        if (k % 5 == 0 || cleaned.size() > 50 || duration > 10.0)
            qv::log::info(T, "Transcription #{} result: '{}'", k, cleaned);
    }
    return cleaned;
}

// ---- cleaning ----

std::string WhisperEngine::clean_repetitive_text(const std::string& text) {
    // Works in stages, each on the result of the one before: texts known as noise are emptied,
    // then neighbouring equal words, then neighbouring equal phrases are merged, and what is still
    // mostly repetition is emptied. An empty result means there is nothing worth showing.
    if (text.empty()) return {};
    const std::string lower = qv::unicode::to_lower_unicode(text);
    // A single hit empties the whole text, not only the phrase. The phrases are in lower case
    // because they are compared with the lowered copy.
    for (const char* phrase : {"thank you for watching", "thanks for watching", "like and subscribe",
                               "music playing", "applause", "laughter", "um um um", "uh uh uh", "ah ah ah"})
        if (contains_whole_words(lower, phrase)) return {};
    // "ha ha ha ha" has 11 bytes and three distinct characters, the space included, and is
    // dropped. The shorter "ok ok ok" goes on to the word stages and becomes "ok".
    if (text.size() >= 11 && distinct_chars(text) <= 3) return {};

    const auto views = qv::unicode::split_white_space(text);
    const std::vector<std::string> words(views.begin(), views.end());
    // Too short to judge for repetition, so it is returned with its spacing untouched.
    if (words.size() < 3) return text;

    std::vector<std::string> deduped;
    // Compares exactly: "go go now" becomes "go now", while "The the" stays.
    for (const auto& w : words)
        if (deduped.empty() || deduped.back() != w) deduped.push_back(w);

    std::vector<std::string> kept;
    if (deduped.size() >= 4) {
        const std::size_t n = deduped.size();
        std::size_t p = 0;
        // Four words are the least that can hold a two-word phrase twice.
        while (n - p >= 4) {
            const std::size_t remaining = n - p;
            bool matched = false;
            // Shorter phrases are tried first, and the limit of half the remaining words keeps the
            // second range inside the list. In "we will go we will go now" length 2 fails and
            // length 3 matches: one copy is kept, the scan moves on by 6, and "now" is added as
            // the rest.
            for (std::size_t m = 2; m <= std::min<std::size_t>(remaining / 2, 5); ++m) {
                if (std::equal(deduped.begin() + p, deduped.begin() + p + m, deduped.begin() + p + m)) {
                    kept.insert(kept.end(), deduped.begin() + p, deduped.begin() + p + m);
                    p += 2 * m;
                    matched = true;
                    break;
                }
            }
            if (!matched) kept.push_back(deduped[p++]);
        }
        // Words left over when fewer than four remain are kept as they are.
        kept.insert(kept.end(), deduped.begin() + p, deduped.end());
    } else {
        kept = std::move(deduped);
    }

    if (kept.size() > 3) {
        std::unordered_map<std::string, std::size_t> counts;
        // Ignores case, unlike the two merging stages, so "No" and "no" count as the same word
        // here.
        for (const auto& w : kept) ++counts[qv::unicode::to_lower_unicode(w)];
        std::size_t repeats = 0;
        // Every occurrence after a word's first is a repeat. Twelve words drawn from three
        // distinct ones have 9 repeats, 0.75, and are dropped; with four distinct ones it is 8,
        // about 0.67, and the text stays.
        for (const auto& [word, count] : counts) repeats += count - 1;
        if (static_cast<double>(repeats) / static_cast<double>(kept.size()) > 0.7) return {};
    }
    return qv::text::join_words(kept);
}

}  // namespace qv::whisper_engine
