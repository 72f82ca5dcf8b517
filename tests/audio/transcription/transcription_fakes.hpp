/*
 * Test doubles that a test drives from one thread while the code under test may call them from
 * others. A test sets answers, errors or a gate first, runs the code, then reads back copies of
 * what was recorded. State is guarded by mutexes, and a gate runs without the engine's lock so the
 * test can still reach the engine. SlowLoadingParakeet builds on ScriptedParakeet and adds a load
 * that stays pending until it is released.
 */
#pragma once
// Fakes for the live transcription tests: an event recorder and a scripted Parakeet engine.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/transcription/transcription_engine.hpp"
#include "shell/event_emitter.hpp"
#include "util/json.hpp"

namespace qv::test {

// at is the moment of recording on the steady clock, so a test can subtract its own steady-clock
// times from it.
struct RecordedEvent {
    std::string name;
    qv::Json payload;
    std::chrono::steady_clock::time_point at;
};

class EventRecorder : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string& event, const qv::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload, std::chrono::steady_clock::now()});
        // Wakes wait_for, whose condition then counts the stored events again.
        changed_.notify_all();
        if (fail_ == event) return qv::unexpected(std::string("page gone"));
        return {};
    }
    // Emissions of this event report failure (they are still recorded).
    void fail(std::string event) {
        std::lock_guard lock(mutex_);
        // Holds one name: a second call replaces the first, and the failure applies to all later
        // emissions of that event until then.
        fail_ = std::move(event);
    }
    std::vector<RecordedEvent> all() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers can walk through it while other threads go on recording.
        return events_;
    }
    std::vector<RecordedEvent> named(const std::string& name) const {
        std::vector<RecordedEvent> out;
        // all() takes the lock itself and mutex_ is not recursive, so this method must not hold it
        // here.
        for (auto& e : all())
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : all()) out.push_back(e.name);
        return out;
    }
    // Waits (up to a generous limit) until `count` events of that name were recorded.
    bool wait_for(const std::string& name, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // The count includes events recorded before the call, and the condition is checked before
        // the first sleep, so an event that came early is not missed. Returns false if the limit
        // passes with too few events.
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::string fail_;
};

// A Parakeet engine whose answers are scripted per call; `gate` (when set) runs before each answer
// so a test can hold the engine.
class ScriptedParakeet : public qv::audio::transcription::ParakeetRecognizer {
public:
    using Answer = qv::expected<std::string, std::string>;

    bool is_model_loaded() override {
        std::lock_guard lock(mutex_);
        return loaded_;
    }
    std::optional<std::string> get_current_model() override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    std::vector<qv::audio::transcription::LocalModel> discover_models() override {
        std::lock_guard lock(mutex_);
        return models_;
    }
    qv::expected<void, std::string> load_model(const std::string& name) override {
        std::lock_guard lock(mutex_);
        // Noted before the error check, so loads() includes failed attempts. A failed load leaves
        // the loaded flag and the current model as they were. The name is not looked up in
        // models_.
        loads_.push_back(name);
        if (!load_error_.empty()) return qv::unexpected(load_error_);
        loaded_ = true;
        current_ = name;
        return {};
    }
    Answer transcribe_audio(std::vector<float> samples) override {
        std::function<void()> gate;
        {
            std::lock_guard lock(mutex_);
            // Counted before the gate, so a test can see from sample_counts() that a call has
            // arrived while it is still held.
            sample_counts_.push_back(samples.size());
            gate = gate_;
        }
        // Runs on a copy and without mutex_; with the lock held, a waiting gate would also block
        // the test's own calls to this engine.
        if (gate) gate();
        std::lock_guard lock(mutex_);
        // Scripted answers are used up in order, and once none are left the reply is "hello". The
        // answer is taken after the gate, so one scripted while the call was held still counts.
        if (answers_.empty()) return std::string("hello");
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }
    bool unload() override {
        std::lock_guard lock(mutex_);
        const bool was = loaded_;
        loaded_ = false;
        current_.reset();
        return was;
    }

    void set_loaded(bool loaded, std::optional<std::string> name = std::nullopt) {
        std::lock_guard lock(mutex_);
        loaded_ = loaded;
        // Calling set_loaded(true) alone leaves the engine loaded without a name, since the
        // default argument clears current_.
        current_ = std::move(name);
    }
    void set_models(std::vector<qv::audio::transcription::LocalModel> models) {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    void set_load_error(std::string e) {
        std::lock_guard lock(mutex_);
        load_error_ = std::move(e);
    }
    void script(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        // Replaces what is left of an earlier script rather than adding to it.
        answers_.assign(answers.begin(), answers.end());
    }
    void set_gate(std::function<void()> gate) {
        std::lock_guard lock(mutex_);
        gate_ = std::move(gate);
    }
    std::vector<std::string> loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    std::vector<std::size_t> sample_counts() const {
        std::lock_guard lock(mutex_);
        return sample_counts_;
    }

private:
    mutable std::mutex mutex_;
    // Loaded from the start, so a test can transcribe without any setup; a test of loading has to
    // call set_loaded(false) first.
    bool loaded_ = true;
    std::optional<std::string> current_ = std::string("scripted");
    std::vector<qv::audio::transcription::LocalModel> models_;
    std::string load_error_;
    std::deque<Answer> answers_;
    std::function<void()> gate_;
    std::vector<std::string> loads_;
    std::vector<std::size_t> sample_counts_;
};

// A latch a test opens once.
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex_);
        // Not reset anywhere: once open, later waits return at once, so open may come before wait.
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A scripted engine whose begin_load_model loads in the background and holds there until the test
// releases it, or a minute has passed (a model that takes long to load).
class SlowLoadingParakeet : public ScriptedParakeet {
public:
    // Lets a held load go on; otherwise a load that no test released could stay in its wait for up
    // to a minute while the object is being destroyed.
    ~SlowLoadingParakeet() override { release(); }

    qv::expected<void, std::string> begin_load_model(const std::string& name) override {
        loader_.begin(name, [this, name]() -> qv::expected<void, std::string> {
            std::unique_lock lock(gate_mutex_);
            gate_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
            // load_model takes the base class's mutex_; the gate lock is dropped first so that the
            // two are not held together.
            lock.unlock();
            return load_model(name);
        });
        // Success here means only that the load was handed to the loader, not that the model is
        // loaded; the load itself is reached through latest_load.
        return {};
    }
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> latest_load() override {
        return loader_.latest();
    }
    // As the engines' adapters: the model being loaded counts as loaded, under its name.
    bool is_model_loaded() override { return loader_.pending() || ScriptedParakeet::is_model_loaded(); }
    std::optional<std::string> get_current_model() override {
        // While a load is pending its name is reported, even though the base class still holds the
        // previous model.
        if (auto load = loader_.pending()) return load->model();
        return ScriptedParakeet::get_current_model();
    }
    void release() {
        std::lock_guard lock(gate_mutex_);
        released_ = true;
        gate_changed_.notify_all();
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    bool released_ = false;  // guarded by gate_mutex_
    // Declared last and so destroyed first, while the mutex and the condition that a held load
    // waits on still exist.
    qv::audio::transcription::BackgroundLoader loader_;
};

}  // namespace qv::test
