#pragma once
// Model loads that run while the recording already captures.
//
// A recording start only checks that the chosen model can be loaded and then begins its load in the
// background: the streams open, "recording-started" goes out, and the speech the pipeline cuts
// meanwhile waits in the transcription task until the load has ended (the chunk worker waits on
// `BackgroundLoad::done`). An engine keeps its one load under way in a `BackgroundLoader`; its
// ordinary, blocking load is the same load begun and then waited for, and its unload waits for a
// load under way first, so a model never lands in the slot after the unload that should free it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/cancellation_token.hpp"
#include "util/expected.hpp"

namespace qv::audio::transcription {

using LoadOutcome = qv::expected<void, std::string>;

// One load of one model: `done` fires once it has ended, and the outcome is then known.
class BackgroundLoad {
public:
    explicit BackgroundLoad(std::string model) : model_(std::move(model)) {}

    const std::string& model() const { return model_; }
    // Cancelled (fired) once the load has ended; it is an event, not a way to stop the load.
    const qv::rt::CancellationToken& done() const { return done_; }
    // Waits for the end and returns the outcome.
    LoadOutcome wait() const;
    // The outcome once ended, else none.
    std::optional<LoadOutcome> outcome() const;
    // Records the outcome and fires `done`; later calls are ignored.
    void finish(LoadOutcome outcome);

private:
    std::string model_;
    qv::rt::CancellationToken done_;
    mutable std::mutex mu_;
    std::optional<LoadOutcome> outcome_;  // guarded by mu_
};

class BackgroundLoader {
public:
    BackgroundLoader() = default;
    ~BackgroundLoader() { wait_idle(); }
    BackgroundLoader(const BackgroundLoader&) = delete;
    BackgroundLoader& operator=(const BackgroundLoader&) = delete;

    // Runs `load` on the run time as the load of `model` and returns it at once. A load of the same
    // model already under way is returned instead (`load` is then not run); a load of another model
    // is waited for first.
    std::shared_ptr<BackgroundLoad> begin(const std::string& model, std::function<LoadOutcome()> load);
    // The load under way, or null.
    std::shared_ptr<BackgroundLoad> pending() const;
    // The load begun last, ended or not; null before the first.
    std::shared_ptr<BackgroundLoad> latest() const;
    // Returns once no load is under way.
    void wait_idle() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<BackgroundLoad> pending_;  // guarded by mu_
    std::shared_ptr<BackgroundLoad> latest_;   // guarded by mu_
};

using BegunLoad = qv::expected<std::shared_ptr<BackgroundLoad>, std::string>;

// The blocking load over an engine's begin_load_model (null: the model was already loaded).
inline LoadOutcome wait_for_begun(const BegunLoad& begun) {
    if (!begun) return qv::unexpected(begun.error());
    if (!*begun) return {};
    return (*begun)->wait();
}

// How a recognizer adapter reports an engine's state while its load runs in the background: the
// model being loaded counts as loaded, under its name.
template <class Engine>
bool loaded_or_loading(Engine& engine) {
    return engine.pending_load() || engine.is_model_loaded();
}
template <class Engine>
std::optional<std::string> current_or_loading(Engine& engine) {
    if (auto load = engine.pending_load()) return load->model();
    return engine.get_current_model();
}
template <class Engine>
LoadOutcome begin_loading(Engine& engine, const std::string& name) {
    auto begun = engine.begin_load_model(name);
    if (!begun) return qv::unexpected(begun.error());
    return {};
}

}  // namespace qv::audio::transcription
