/*
 * Keeps a catalogue of speech models in step with the folders on disk and owns the slot of the one
 * loaded model. A scan of the folders fills a cached list, and loading and deleting decide from
 * that list, so a scan must come before either. Loads run in the background under one lock, while
 * recognition holds the slot itself and so excludes an unload. A separate low-priority thread
 * makes processor-specific copies of complete models and steps aside for a load, a deletion or
 * shutdown. Flags guarded by its own mutex tell that thread when to look again.
 */
#include "parakeet_engine/parakeet_engine.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"
#include "util/model_hosting.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::parakeet_engine {

namespace fs = std::filesystem;

namespace {

// Shared by begin_load_model and load_now, so the user reads the same text whether the damage is
// found during this load or was recorded by an earlier one.
std::string damaged_message(const std::string& name) {
    return fmt::format(
        "Parakeet model {} is damaged and cannot be loaded. Download it again from the Models settings.",
        name);
}

// Runs blocking work off the caller's thread and waits for it; an exception thrown by the work is
// returned as its text.
template <class F>
auto run_blocking(F&& fn) -> qv::expected<decltype(fn()), std::string> {
    // get() blocks until the work ends and rethrows what it threw, which is why the call sits
    // inside the try. When the work itself returns an expected, the result is nested: the outer
    // error means that the task threw, the inner one that the work reported a failure.
    try {
        return qv::rt::spawn_blocking(std::forward<F>(fn)).get();
    } catch (const std::exception& e) {
        return qv::unexpected(std::string(e.what()));
    } catch (...) {
        return qv::unexpected(std::string("background task failed"));
    }
}

// A fixed pinned revision of each repository on the model-hosting service.
constexpr const char* MODEL_OWNER = "istupakov";
// The exact byte sizes in the catalogue belong to these revisions. Changing a revision without
// updating the sizes makes validate_model_directory reject every file whose length differs.
constexpr const char* V3_REVISION = "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce";
constexpr const char* V2_REVISION = "0bbb45a3365852604aef28b538a8f066f4ccaa85";

}  // namespace

const char* to_string(QuantizationType q) { return q == QuantizationType::Int8 ? "Int8" : "FP32"; }
const char* log_name(QuantizationType q) { return q == QuantizationType::Int8 ? "Int8 quantized" : "FP32"; }

// The ordered JSON type keeps the keys in the order written here.
nlohmann::ordered_json ModelInfo::to_json() const {
    return {{"name", name},
            {"path", path.string()},
            {"size_mb", size_mb},
            {"quantization", to_string(quantization)},
            {"speed", speed},
            {"description", description},
            {"status", status.to_json()},
            {"preparing", preparing}};
}

std::string hub_endpoint() { return qv::hosting::hub_endpoint(); }

// size_mb is the sum of the file sizes in millions of bytes, rounded down: the v2 files add up to
// 661331448 bytes, hence 661. An engine takes its catalogue once, through the default of Options,
// so a later change of the endpoint does not reach an engine that already exists.
std::vector<ParakeetModelSpec> parakeet_model_specs() {
    const std::string hub = hub_endpoint();
    return {
        {"parakeet-tdt-0.6b-v3-int8",
         "Ultra Fast (v3)",
         "Real time on M4 Max, latest version with int8 quantization",
         670,
         QuantizationType::Int8,
         fmt::format("{}/{}/parakeet-tdt-0.6b-v3-onnx/resolve/{}", hub, MODEL_OWNER, V3_REVISION),
         {{"encoder-model.int8.onnx", 652183999},
          {"decoder_joint-model.int8.onnx", 18202004},
          {"nemo128.onnx", 139764},
          {"vocab.txt", 93939}}},
        {"parakeet-tdt-0.6b-v2-int8",
         "Fast (v2)",
         "Previous version with int8 quantization, good balance of speed and accuracy",
         661,
         QuantizationType::Int8,
         fmt::format("{}/{}/parakeet-tdt-0.6b-v2-onnx/resolve/{}", hub, MODEL_OWNER, V2_REVISION),
         {{"encoder-model.int8.onnx", 652184014},
          {"decoder_joint-model.int8.onnx", 8998286},
          {"nemo128.onnx", 139764},
          {"vocab.txt", 9384}}},
    };
}

// The flag is set under the mutex so that a waiter cannot test it, find it false and then miss the
// notification before it sleeps. Notifying after the lock is released lets the woken thread take
// the mutex at once.
void ActiveDownload::mark_cleanup_done() {
    {
        std::lock_guard lock(mutex);
        cleanup_done = true;
    }
    changed.notify_all();
}

qv::expected<std::shared_ptr<ParakeetEngine>, std::string> ParakeetEngine::new_with_models_dir(
    const std::optional<fs::path>& models_dir) {
    return new_with_models_dir(models_dir, Options{});
}

qv::expected<std::shared_ptr<ParakeetEngine>, std::string> ParakeetEngine::new_with_models_dir(
    const std::optional<fs::path>& models_dir, Options options) {
    // A given folder only gets "parakeet" appended: /data/models becomes /data/models/parakeet.
    // Without one, the user data directory is tried first, then the home directory, and the call
    // fails when neither is known.
    fs::path dir;
    if (models_dir) {
        dir = *models_dir / "parakeet";
    } else {
        auto base = qv::platform::user_data_dir();
        if (!base) base = qv::platform::home_dir();
        if (!base) return qv::unexpected(std::string("Could not find system data directory"));
        dir = *base / "Quorvantelix v2" / "models" / "parakeet";
    }
    qv::log::info(ENGINE_LOG_TARGET, "ParakeetEngine using models directory: {}", dir.string());
    if (auto made = qv::fsx::make_private_folder(dir); !made) return qv::unexpected(made.error().message());
    // The thread starts only once the engine is fully constructed, because it uses the engine's
    // members straight away. It holds a raw pointer on purpose: a shared one would keep the engine
    // alive for as long as the thread waits, and the destructor that stops the thread would not
    // run.
    std::shared_ptr<ParakeetEngine> engine(new ParakeetEngine(dir, std::move(options)));
    engine->preparer_thread_ = std::thread([raw = engine.get()] { raw->prepare_copies(); });
    return engine;
}

ParakeetEngine::~ParakeetEngine() { stop_preparation(); }

// Can be called more than once: the first caller joins the thread, a later one waits for that join
// and then finds nothing joinable. The preparer's mutex is released before the join, since the
// thread needs it to see the stop flag and would otherwise block for good.
void ParakeetEngine::stop_preparation() {
    {
        std::lock_guard lock(preparer_->mutex);
        preparer_->stopped = true;
        preparer_->changed.notify_all();
    }
    // A network's copy cannot be cut short: the runtime must not be torn down under it at exit.
    std::lock_guard lock(preparer_thread_mutex_);
    if (preparer_thread_.joinable()) preparer_thread_.join();
}

namespace {

// The calling thread gets only processors nothing else wants, below every other thread of the machine:
// making a copy may take minutes, none of them taken from a recording or the interface.
void lower_this_thread() {
    // Both calls act on the calling thread alone: 0 names the caller for the scheduler, and on
    // Linux setpriority with a thread id changes that one thread. A failure is only logged, and
    // the preparation then runs at the priority it has.
    sched_param param{};
    if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0)
        qv::log::debug(ENGINE_LOG_TARGET, "Could not lower the model preparation's scheduling class");
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) != 0)
        qv::log::debug(ENGINE_LOG_TARGET, "Could not lower the model preparation's priority");
}

}  // namespace

// Body of the preparation thread: sleeps until a look is wanted, makes the look without holding
// the mutex, then records how it ended. A stop takes precedence over a pending request.
void ParakeetEngine::prepare_copies() {
    lower_this_thread();
    CopyPreparer& p = *preparer_;
    std::unique_lock lock(p.mutex);
    for (;;) {
        p.changed.wait(lock, [&] { return p.stopped || p.wanted; });
        if (p.stopped) return;
        // Cleared before the look, so a request that arrives while it runs causes another one. The
        // two flags change under a single hold of the lock, so wait_for_preparation cannot observe
        // the moment between them and take a request that has just begun for a finished one.
        p.wanted = false;
        p.running = true;
        lock.unlock();
        const bool whole = prepare_available_copies(p);
        lock.lock();
        // An incomplete look is remembered here, and unload_model_locked turns it into a new
        // request. Retrying at once would only spin while the model stays loaded.
        p.cut_short = !whole;
        p.running = false;
        p.preparing.reset();
        p.changed.notify_all();
    }
}

// A pending load is tested first, which also avoids waiting for the slot in that case.
// is_model_loaded can block for the length of an utterance, because transcribe_audio holds the
// same lock exclusively.
bool ParakeetEngine::model_in_use() { return loads_.pending() != nullptr || is_model_loaded(); }

// Each model passes the cheap exclusions first: incomplete on disk, being downloaded, known to be
// damaged, or already prepared. A skipped model does not make the look incomplete; only a load or
// an interrupted preparation does.
bool ParakeetEngine::prepare_available_copies(CopyPreparer& p) {
    for (const auto& spec : options_.catalogue) {
        const fs::path folder = models_dir_ / spec.name;
        std::error_code ec;
        if (!fs::exists(folder, ec) || !validate_model_directory(folder, spec.files)) continue;
        {
            std::lock_guard downloads(active_downloads_mutex_);
            if (active_downloads_.by_model.contains(spec.name)) continue;
        }
        {
            // Taken exclusively although this looks like a query, because still_damaged_locked may
            // erase the entry.
            std::unique_lock models(available_models_mutex_);
            if (still_damaged_locked(spec.name, folder)) continue;
        }
        const bool quantized = spec.quantization == QuantizationType::Int8;
        if (model_copies_current(folder, quantized)) continue;
        // Tested after the check for current copies, so a look that finds nothing to make counts
        // as complete even while a model is loaded, and the next unload has nothing to repeat.
        if (model_in_use()) return false;
        {
            // The deletion mark is tested and the name published under one lock. delete_model
            // therefore either marks the model first, and it is skipped here, or finds its name in
            // preparing and waits.
            std::lock_guard lock(p.mutex);
            if (p.deleting.contains(spec.name)) continue;
            p.preparing = spec.name;
            p.changed.notify_all();
        }
        qv::log::info(ENGINE_LOG_TARGET, "Preparing Parakeet model {} for this processor", spec.name);
        if (options_.before_preparing) options_.before_preparing(spec.name);
        // The callback answers whether to go on. It asks again about a stop, a deletion and a
        // load, since any of them may have come up after the checks above. The mutex is released
        // before model_in_use, which takes locks of its own.
        const auto done = prepare_model_copies(folder, quantized, [this, &p, &spec] {
            {
                std::lock_guard lock(p.mutex);
                if (p.stopped || p.deleting.contains(spec.name)) return false;
            }
            return !model_in_use();
        });
        bool deleted = false;
        {
            // The deletion mark is read in the same locked step that clears preparing. Clearing it
            // releases a waiting delete_model, which removes the mark when it finishes, so a later
            // read could miss it and report the wrong reason.
            std::lock_guard lock(p.mutex);
            deleted = p.deleting.contains(spec.name);
            p.preparing.reset();
            p.changed.notify_all();
        }
        if (deleted) {
            qv::log::info(ENGINE_LOG_TARGET,
                          "Preparing Parakeet model {} stopped: the model is being deleted", spec.name);
            continue;
        }
        // Returning false ends the whole look, as the cause is a load or a stop and concerns the
        // remaining models too. A failure, by contrast, moves on to the next model.
        if (done == CopyPreparation::Interrupted) {
            qv::log::info(ENGINE_LOG_TARGET, "Preparing Parakeet model {} waits for the recording to end",
                          spec.name);
            return false;
        }
        if (done == CopyPreparation::Failed)
            qv::log::warn(ENGINE_LOG_TARGET, "Parakeet model {} could not be prepared; it is loaded as it is",
                          spec.name);
        else
            qv::log::info(ENGINE_LOG_TARGET, "Parakeet model {} is prepared for this processor", spec.name);
    }
    return true;
}

void ParakeetEngine::prepare_copies_later() {
    std::lock_guard lock(preparer_->mutex);
    preparer_->wanted = true;
    preparer_->changed.notify_all();
}

std::optional<std::string> ParakeetEngine::preparing_model() const {
    std::lock_guard lock(preparer_->mutex);
    return preparer_->preparing;
}

bool ParakeetEngine::wait_for_preparation(std::chrono::milliseconds limit) {
    std::unique_lock lock(preparer_->mutex);
    return preparer_->changed.wait_for(lock, limit,
                                       [&] { return !preparer_->wanted && !preparer_->running; });
}

// Compares only lengths, and stops at the first file that is absent or differs; files not listed
// are ignored. A file of the right length with unreadable contents passes here and is found out by
// load_now.
qv::expected<void, std::string> ParakeetEngine::validate_model_directory(
    const fs::path& dir, const std::vector<ParakeetFileSpec>& files) {
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(dir / f.name, ec);  // follows symbolic links
        if (ec) return qv::unexpected(fmt::format("Failed to read {} metadata: {}", f.name, ec.message()));
        if (size != f.size)
            return qv::unexpected(
                fmt::format("{} has {} bytes, expected exactly {} bytes", f.name, size, f.size));
    }
    return {};
}

// Scans the disk without the downloads lock and keeps the result only if no download has started
// or ended meanwhile. The generation counter is read before the scan and compared after it; a
// difference discards the scan and begins again.
std::vector<ModelInfo> ParakeetEngine::discover_models() {
    for (;;) {
        std::uint64_t generation;
        {
            std::lock_guard lock(active_downloads_mutex_);
            generation = active_downloads_.generation;
        }
        std::vector<ModelInfo> list;
        // Collected rather than logged on the spot, so that a discarded scan leaves no messages
        // behind and a folder still being filled by a download is not reported as corrupted.
        std::vector<std::pair<std::string, std::string>> findings;
        std::vector<std::string> absent;
        for (const auto& spec : options_.catalogue) {
            const fs::path folder = models_dir_ / spec.name;
            ModelStatus status = ModelStatus::missing();
            std::error_code ec;
            if (fs::exists(folder, ec)) {
                auto valid = validate_model_directory(folder, spec.files);
                bool damaged = false;
                if (valid) {
                    std::unique_lock models(available_models_mutex_);
                    damaged = still_damaged_locked(spec.name, folder);
                }
                if (valid && damaged) {
                    // All bytes are present yet the runtime could not read them, so the status
                    // carries the full size for both numbers.
                    std::uint64_t want = 0;
                    for (const auto& f : spec.files) want += f.size;
                    status = ModelStatus::corrupted(want, want);
                } else if (valid) {
                    status = ModelStatus::available();
                } else {
                    // Adds up what is on disk against what is expected. A v2 folder holding only
                    // nemo128.onnx and vocab.txt gives have = 139764 + 9384 = 149148 and want =
                    // 661331448.
                    std::uint64_t have = 0, want = 0;
                    bool any_file = false;
                    for (const auto& f : spec.files) {
                        std::error_code fec;
                        const auto sz = fs::file_size(folder / f.name, fec);
                        if (!fec) {
                            have += sz;
                            any_file = true;
                        }
                        want += f.size;
                    }
                    status = ModelStatus::corrupted(have, want);
                    // A folder with none of the model's files (left by a download that never began)
                    // holds no damaged model: it is said as a model not downloaded.
                    if (any_file)
                        findings.emplace_back(spec.name, valid.error());
                    else
                        absent.push_back(spec.name);
                }
            }
            list.push_back(ModelInfo{spec.name, folder, spec.size_mb, spec.quantization, spec.speed,
                                     spec.description, status});
        }
        std::unique_lock downloads(active_downloads_mutex_);
        if (active_downloads_.generation != generation) continue;  // a download started or ended: rescan
        for (auto& info : list) {
            // A folder in the middle of a download has short or absent files and was classed as
            // corrupted or missing above; the registration overrides that verdict.
            if (active_downloads_.by_model.count(info.name)) {
                info.status = ModelStatus::downloading(0);
                std::erase_if(findings, [&](const auto& f) { return f.first == info.name; });
                std::erase(absent, info.name);
            }
        }
        {
            // The cached list is replaced while the downloads lock is still held, so no download
            // can register or leave between the generation check and this store.
            std::unique_lock models(available_models_mutex_);
            available_models_.clear();
            for (const auto& info : list) available_models_.emplace(info.name, info);
        }
        downloads.unlock();
        // Set on the returned list only; the cached entries keep preparing at false. The lookup
        // comes after the downloads lock is released because it takes the preparer's mutex.
        if (const auto preparing = preparing_model())
            for (auto& info : list) info.preparing = info.name == *preparing;
        for (const auto& [name, text] : findings)
            qv::log::warn(ENGINE_LOG_TARGET, "Model directory {} appears corrupted: {}", name, text);
        for (const auto& name : absent)
            qv::log::info(ENGINE_LOG_TARGET,
                          "Model directory {} holds none of the model's files: not downloaded yet", name);
        return list;
    }
}

// The caller holds available_models_mutex_ exclusively. The file counts as the same damaged one
// while its modification time is unchanged; a replaced, removed or unreadable file drops the
// record, and the model is judged by its sizes again.
bool ParakeetEngine::still_damaged_locked(const std::string& name, const fs::path& folder) {
    auto it = damaged_.find(name);
    if (it == damaged_.end()) return false;
    std::error_code ec;
    const auto modified = fs::last_write_time(folder / it->second.file, ec);
    if (!ec && modified == it->second.modified) return true;
    damaged_.erase(it);
    return false;
}

qv::expected<void, std::string> ParakeetEngine::load_model(const std::string& name) {
    return qv::audio::transcription::wait_for_begun(begin_load_model(name));
}

qv::expected<std::shared_ptr<qv::audio::transcription::BackgroundLoad>, std::string>
ParakeetEngine::begin_load_model(const std::string& name) {
    // Works on a copy of the cached entry, so the lock is not held during the checks or the load.
    // A name is unknown until discover_models has listed it.
    std::optional<ModelInfo> info;
    {
        std::shared_lock lock(available_models_mutex_);
        if (auto it = available_models_.find(name); it != available_models_.end()) info = it->second;
    }
    if (!info) return qv::unexpected(fmt::format("Model {} not found", name));
    switch (info->status.kind()) {
        case ModelStatus::Kind::Missing:
            return qv::unexpected(fmt::format("Parakeet model {} is not downloaded", name));
        case ModelStatus::Kind::Downloading:
            return qv::unexpected(fmt::format("Parakeet model {} is currently downloading", name));
        case ModelStatus::Kind::Error:
            return qv::unexpected(
                fmt::format("Parakeet model {} has error: {}", name, info->status.error_text()));
        case ModelStatus::Kind::Corrupted: {
            std::shared_lock lock(available_models_mutex_);
            if (damaged_.contains(name)) return qv::unexpected(damaged_message(name));
            return qv::unexpected(fmt::format("Parakeet model {} is corrupted and cannot be loaded", name));
        }
        case ModelStatus::Kind::Available:
            break;
    }
    // Skipping is decided here only when no load is pending, because a load under way may be about
    // to replace the current model. With one pending, the request goes to the loader, and load_now
    // repeats the comparison under model_lock_. The null pointer is a success with nothing to wait
    // for.
    if (!loads_.pending() && get_current_model() == name) {
        qv::log::info(ENGINE_LOG_TARGET, "Parakeet model {} is already loaded, skipping reload", name);
        return std::shared_ptr<qv::audio::transcription::BackgroundLoad>();
    }
    return loads_.begin(name, [this, name, info = *info] { return load_now(name, info); });
}

qv::expected<void, std::string> ParakeetEngine::load_now(const std::string& name, const ModelInfo& info) {
    // Held until the end of the load, so two loads, or a load and an unload, cannot interleave
    // between emptying the slot and filling it.
    std::lock_guard model_lock(model_lock_);
    if (auto current = get_current_model()) {
        if (*current == name) {
            qv::log::info(ENGINE_LOG_TARGET, "Parakeet model {} is already loaded, skipping reload", name);
            return {};
        }
        qv::log::info(ENGINE_LOG_TARGET, "Unloading current Parakeet model '{}' before loading '{}'",
                      *current, name);
    }
    // The old model is freed before the new one is opened, so the two do not occupy memory
    // together. The price is that a failed load leaves no model loaded.
    unload_model_locked();
    qv::log::info(ENGINE_LOG_TARGET, "Loading Parakeet model: {}", name);
    const fs::path path = info.path;
    const bool quantized = info.quantization == QuantizationType::Int8;
    auto task = run_blocking([path, quantized] { return ParakeetModel::create(path, quantized); });
    if (!task)
        return qv::unexpected(fmt::format("Parakeet model load task failed for {}: {}", name, task.error()));
    if (!*task && (*task).error().kind() == ParakeetError::Kind::Damaged) {
        // Listed as corrupted from now on, with the delete and the download a corrupted model is offered.
        const std::string file = (*task).error().detail();
        std::error_code ec;
        const auto modified = fs::last_write_time(path / file, ec);
        std::unique_lock models(available_models_mutex_);
        // Recorded only when the modification time could be read, since still_damaged_locked has
        // nothing to compare without it. The cached status below changes either way, so a repeated
        // load is refused until the next scan.
        if (!ec) damaged_[name] = DamagedFile{file, modified};
        if (auto it = available_models_.find(name); it != available_models_.end()) {
            std::uint64_t want = 0;
            for (const auto& spec : options_.catalogue)
                if (spec.name == name)
                    for (const auto& f : spec.files) want += f.size;
            it->second.status = ModelStatus::corrupted(want, want);
        }
        return qv::unexpected(damaged_message(name));
    }
    if (!*task)
        return qv::unexpected(
            fmt::format("Failed to load Parakeet model {}: {}", name, (*task).error().message()));
    if (!model_copies_current(path, quantized)) {
        // Opened as it is (or over a copy found damaged): the copies are made once it is unloaded.
        std::lock_guard lock(preparer_->mutex);
        preparer_->cut_short = true;
    }
    {
        // The model goes in before its name, so get_current_model does not announce a model that
        // is not there yet. In between, is_model_loaded is already true while the name is still
        // empty.
        std::unique_lock lock(current_model_mutex_);
        current_model_ = std::move(**task);
    }
    {
        std::unique_lock lock(current_model_name_mutex_);
        current_model_name_ = name;
    }
    qv::log::info(ENGINE_LOG_TARGET, "Successfully loaded Parakeet model: {} ({})", name,
                  log_name(info.quantization));
    return {};
}

bool ParakeetEngine::unload_model() {
    // Must come before model_lock_ is taken: the load needs that lock to finish, and waiting for
    // it with the lock held would never end.
    loads_.wait_idle();
    std::lock_guard lock(model_lock_);
    return unload_model_locked();
}

bool ParakeetEngine::unload_model_locked() {
    bool had;
    {
        // Waits for a running transcription, which holds this lock for its whole length, so a
        // model is not destroyed while it is in use.
        std::unique_lock lock(current_model_mutex_);
        had = current_model_ != nullptr;
        current_model_.reset();  // closes its sessions while the slot is still held
    }
    if (had) qv::log::info(ENGINE_LOG_TARGET, "Parakeet model unloaded");
    if (had) {
        // The preparation that stepped aside for the recording, or that it found wanting, goes on.
        std::lock_guard lock(preparer_->mutex);
        // The slot is already empty at this point. Waking the thread earlier could let
        // model_in_use still find the old model and cut the new look short again.
        if (preparer_->cut_short) {
            preparer_->wanted = true;
            preparer_->changed.notify_all();
        }
    }
    {
        std::unique_lock lock(current_model_name_mutex_);
        current_model_name_.reset();
    }
    return had;
}

bool ParakeetEngine::is_model_loaded() {
    std::shared_lock lock(current_model_mutex_);
    return current_model_ != nullptr;
}

// Has a mutex of its own, so it answers at once even while a transcription occupies the model
// slot.
std::optional<std::string> ParakeetEngine::get_current_model() {
    std::shared_lock lock(current_model_name_mutex_);
    return current_model_name_;
}

// Decides from the cached status, so only a model last listed as available or corrupted can be
// deleted. The steps are ordered: bar the preparation, unload the model, wait for copies under
// way, then remove the folder.
qv::expected<std::string, std::string> ParakeetEngine::delete_model(const std::string& name) {
    qv::log::info(ENGINE_LOG_TARGET, "Attempting to delete Parakeet model: {}", name);
    std::optional<ModelInfo> info;
    {
        std::shared_lock lock(available_models_mutex_);
        if (auto it = available_models_.find(name); it != available_models_.end()) info = it->second;
    }
    if (!info) return qv::unexpected(fmt::format("Parakeet model '{}' not found", name));
    const std::string status = info->status.debug();
    qv::log::info(ENGINE_LOG_TARGET, "Parakeet model '{}' has status: {}", name, status);
    const auto kind = info->status.kind();
    if (kind != ModelStatus::Kind::Available && kind != ModelStatus::Kind::Corrupted) {
        return qv::unexpected(
            fmt::format("Can only delete corrupted or available Parakeet models. Model '{}' has status: {}",
                        name, status));
    }
    // The background preparation leaves the model alone from here on, and one under way stops before
    // the folder goes: its copies would otherwise be written into a folder being removed.
    {
        std::lock_guard lock(preparer_->mutex);
        preparer_->deleting.insert(name);
    }
    // Lifts the mark on every way out, including a failed removal; otherwise the model would be
    // left out of preparation for as long as the engine lives.
    struct Deleted {
        CopyPreparer& p;
        const std::string& name;
        ~Deleted() {
            std::lock_guard lock(p.mutex);
            p.deleting.erase(name);
        }
    } deleted{*preparer_, name};
    // Deleting the loaded model unloads it first, so no session keeps reading removed files.
    if (get_current_model() == name) unload_model();
    {
        // Waits until the thread has let go of this model. Its callback sees the mark and asks for
        // a stop, but the network being written is finished first, so this can take a while.
        std::unique_lock lock(preparer_->mutex);
        preparer_->changed.wait(lock, [&] { return preparer_->preparing != name; });
    }
    std::error_code ec;
    if (fs::exists(info->path, ec)) {
        const fs::path path = info->path;
        // The work returns the error text, with an empty string for success; an exception arrives
        // separately as the outer error. Both are folded into one failure text below.
        auto removed = run_blocking([path]() -> std::string {
            std::error_code rec;
            fs::remove_all(path, rec);
            return rec ? rec.message() : std::string();
        });
        const std::string failure = removed ? *removed : std::string("background task failed");
        if (!failure.empty())
            return qv::unexpected(fmt::format("Failed to delete directory '{}': {}", path.string(), failure));
        qv::log::info(ENGINE_LOG_TARGET, "Successfully deleted Parakeet model directory: {}", path.string());
    } else {
        qv::log::warn(ENGINE_LOG_TARGET, "Directory '{}' does not exist, nothing to delete",
                      info->path.string());
    }
    {
        // The entry stays in the list as missing, so a later load says that the model is not
        // downloaded instead of not found.
        std::unique_lock lock(available_models_mutex_);
        if (auto it = available_models_.find(name); it != available_models_.end())
            it->second.status = ModelStatus::missing();
    }
    return fmt::format("Successfully deleted Parakeet model '{}'", name);
}

qv::expected<std::string, std::string> ParakeetEngine::transcribe_audio(std::vector<float> samples) {
    // Exclusive although the slot is not changed: it lets one transcription run at a time and
    // keeps the raw pointer passed to the pool valid until the work has ended.
    std::unique_lock lock(current_model_mutex_);
    if (!current_model_)
        return qv::unexpected(std::string("No Parakeet model loaded. Please load a model first."));
    // The duration assumes 16000 samples per second: 48000 samples are logged as 3.0s.
    qv::log::debug(ENGINE_LOG_TARGET, "Parakeet transcribing {} samples ({:.1f}s duration)", samples.size(),
                   static_cast<double>(samples.size()) / 16000.0);
    // Recognition runs on the blocking pool, still under the write lock: no executor thread that
    // other tasks wait on is held for the length of an utterance.
    ParakeetModel* model = current_model_.get();
    auto task = run_blocking([model, samples = std::move(samples)]() mutable {
        return model->transcribe_samples(std::move(samples));
    });
    // This branch is for work that threw; an error returned by the recogniser itself is handled
    // below.
    if (!task) return qv::unexpected(fmt::format("Parakeet transcription failed: {}", task.error()));
    auto& result = *task;
    if (!result) {
        // The user sees the short form; the runtime's own text goes to the log only.
        if (!result.error().detail().empty())
            qv::log::warn(ENGINE_LOG_TARGET, "Parakeet recognition error detail: {}",
                          result.error().detail());
        return qv::unexpected(fmt::format("Parakeet transcription failed: {}", result.error().message()));
    }
    qv::log::debug(ENGINE_LOG_TARGET, "Parakeet transcription result: '{}'", result->text);
    return std::move(result->text);
}

}  // namespace qv::parakeet_engine
