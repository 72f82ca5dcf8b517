/*
 * Lets live translation run in a test without a real model, speech server or audio route. The
 * fixture installs a scripted generator and recording outputs through process-wide hooks, the code
 * under test calls them, perhaps from other threads, and the test then reads back what they were
 * asked. The records are therefore kept under a mutex and handed out as copies. Teardown has to
 * unblock the generator and drain both lanes before the hooks are cleared, since jobs still
 * running may use the fakes.
 */
#pragma once
// Fakes for the live translation tests: a scripted generator (answers in order, may drop a figure,
// block until released, or fail), outputs that record what spoken output and the route were asked,
// and a fixture that installs both over a fresh settings folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/recording/store.hpp"
#include "audio/transcription/transcription_fakes.hpp"
#include "support/test_env.hpp"
#include "translation/dispatch.hpp"
#include "translation/events.hpp"
#include "translation/settings.hpp"

namespace qv::test {

// One mutex guards all the state, and one condition variable serves two kinds of waiter: tests
// waiting for calls to arrive, and calls waiting for release. That is why notify_all is used
// throughout; notify_one could wake the wrong kind.
class ScriptedGenerator : public translation::engine::Generator {
public:
    using Answer = expected<std::string, std::string>;
    // Answers of the next calls, in order; once they run out every call echoes `fallback`.
    void script(std::vector<Answer> answers) {
        std::lock_guard lock(mu_);
        // New answers go behind those not yet used, so script() may be called several times.
        for (auto& a : answers) answers_.push_back(std::move(a));
    }
    void set_fallback(Answer a) {
        std::lock_guard lock(mu_);
        fallback_ = std::move(a);
    }
    // Calls wait until release() (or, with silent, forever for the test's purposes: until release).
    void block() {
        std::lock_guard lock(mu_);
        blocked_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        // The flag changes under the lock, so a call that is just about to wait cannot miss the
        // wake-up.
        blocked_ = false;
        cv_.notify_all();
    }
    // Waits until `n` calls have been made.
    bool wait_calls(std::size_t n) {
        // Calls are counted as they arrive and not when they return, so this works while the
        // generator is blocked. It gives false if 30 seconds pass first.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
    }
    std::vector<translation::engine::GenerationRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // The request is recorded and announced before the wait, so a test can block, see the call
    // arrive, change something and then release. Waiting gives up the mutex, so further calls can
    // still be recorded. The answer is picked only after release: answers scripted in the meantime
    // are used, and several blocked calls take them in the order they wake, which need not be the
    // order they arrived.
    expected<std::string, std::string> generate(const translation::engine::GenerationRequest& r) override {
        std::unique_lock lock(mu_);
        requests_.push_back(r);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !blocked_; });
        if (answers_.empty()) return fallback_;
        Answer a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }
    expected<bool, std::string> refresh_model_if_active(const std::filesystem::path&,
                                                        const std::string&) override {
        return false;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Answer> answers_;
    Answer fallback_ = std::string("ok");
    std::vector<translation::engine::GenerationRequest> requests_;
    bool blocked_ = false;
};

struct Spoken {
    std::string text, lang, voice, device;
    translation::UtteranceKind kind;
};

// The result is fixed when the route is prepared, and each commit() returns that same value.
class PreparedFake : public translation::events::PreparedRoute {
public:
    explicit PreparedFake(expected<void, std::string> result) : result_(std::move(result)) {}
    expected<void, std::string> commit() override { return result_; }

private:
    expected<void, std::string> result_;
};

// What spoken output and the route were asked; the speech epoch is a plain counter.
class RecordingOutputs : public translation::events::Outputs {
public:
    // The atomics can be changed by a test while other threads read them, without taking mu.
    std::atomic<std::uint64_t> epoch{1};
    std::atomic<int> cancels{0};
    std::atomic<bool> outbound_active{false};
    // is_echo_of_tts reads this under mu, so a test that adds texts while translation is running
    // has to hold mu as well, which is public.
    std::vector<std::string> echoes;  // texts taken for our own voice
    // Copied into each route at route_prepare; a later change does not reach a route already
    // prepared.
    expected<void, std::string> commit_result;
    // By default the answer comes at once and is a success: the outer optional holds a value and
    // the inner result holds no error.
    std::function<std::optional<expected<void, std::string>>(std::chrono::milliseconds)> voice_warmup =
        [](std::chrono::milliseconds) {
            return std::optional<expected<void, std::string>>(expected<void, std::string>());
        };

    std::vector<Spoken> spoken() const {
        std::lock_guard lock(mu);
        return spoken_;
    }
    std::vector<std::string> warnings() const {
        std::lock_guard lock(mu);
        return warnings_;
    }
    std::vector<translation::VoicePairs> prewarmed() const {
        std::lock_guard lock(mu);
        return prewarmed_;
    }
    std::vector<bool> spoken_settings() const {
        std::lock_guard lock(mu);
        return spoken_settings_;
    }
    int prepares() const {
        std::lock_guard lock(mu);
        return prepares_;
    }

    std::uint64_t speech_epoch() override { return epoch.load(); }
    // Raising the epoch makes work that carries the earlier value outdated, and the separate count
    // tells a test how often this was asked for.
    void cancel_pending_speech() override {
        ++cancels;
        ++epoch;
    }
    void apply_spoken_setting(bool on) override {
        std::lock_guard lock(mu);
        spoken_settings_.push_back(on);
    }
    void prewarm_voices(translation::VoicePairs pairs) override {
        std::lock_guard lock(mu);
        prewarmed_.push_back(std::move(pairs));
    }
    std::optional<expected<void, std::string>> warm_voices_ready(translation::VoicePairs,
                                                                 std::chrono::milliseconds limit) override {
        // Called without holding mu, so a replacement may block or read the records without a
        // deadlock.
        return voice_warmup(limit);
    }
    void report_warning(std::shared_ptr<shell::EventEmitter>, const std::string& message) override {
        std::lock_guard lock(mu);
        warnings_.push_back(message);
    }
    void install_emitter(std::shared_ptr<shell::EventEmitter>) override {}
    // Accepts each sentence, also one with an outdated epoch: the epoch and the last argument are
    // neither checked nor recorded, so a test cannot see them in spoken().
    bool speak(std::shared_ptr<shell::EventEmitter>, const std::string& text, const std::string& lang,
               const std::string& voice, const std::string& device, translation::UtteranceKind kind,
               std::uint64_t, const std::optional<std::string>&) override {
        std::lock_guard lock(mu);
        spoken_.push_back({text, lang, voice, device, kind});
        return true;
    }
    bool is_outbound_tts_active(std::chrono::milliseconds) override { return outbound_active.load(); }
    // Compares the text exactly, without any normalisation, so echoes must hold it just as the
    // caller passes it.
    bool is_echo_of_tts(std::string_view text) override {
        std::lock_guard lock(mu);
        for (const auto& e : echoes)
            if (e == text) return true;
        return false;
    }
    expected<void, std::string> route_begin_session(const std::string&) override { return {}; }
    void route_end_session() override {}
    expected<void, std::string> route_set_listen_mode(bool) override { return {}; }
    // Preparing succeeds each time; a failure set in commit_result shows only when the route is
    // committed.
    expected<std::unique_ptr<translation::events::PreparedRoute>, std::string> route_prepare(
        bool, const std::string&, const std::string&) override {
        std::lock_guard lock(mu);
        ++prepares_;
        return std::unique_ptr<translation::events::PreparedRoute>(
            std::make_unique<PreparedFake>(commit_result));
    }
    void route_set_error_handler(std::function<void(const std::string&)>) override {}

    // Mutable because the const getters lock it too.
    mutable std::mutex mu;

private:
    std::vector<Spoken> spoken_;
    std::vector<std::string> warnings_;
    std::vector<translation::VoicePairs> prewarmed_;
    std::vector<bool> spoken_settings_;
    int prepares_ = 0;
};

// Members are initialised in the order they are declared: folder has to come before stores and
// app, which use it, and stores and recorder before app. The framework builds a new object for
// each test, so no records or settings carry over.
struct LiveTranslationFixture : ::testing::Test {
    std::filesystem::path folder = make_temp_dir("live-translation");
    // The lambda reads folder through this, so the store must not be asked for its folder after
    // the fixture is gone; app below gets its own copy of the path instead.
    std::shared_ptr<audio::recording::FolderStoreFiles> stores =
        std::make_shared<audio::recording::FolderStoreFiles>(
            [this] { return std::optional<std::filesystem::path>(folder); });
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    std::shared_ptr<ScriptedGenerator> model = std::make_shared<ScriptedGenerator>();
    std::shared_ptr<RecordingOutputs> outs = std::make_shared<RecordingOutputs>();
    translation::events::TranslationApp app{
        stores, [dir = folder] { return expected<std::filesystem::path, std::string>(dir); }, recorder};

    void SetUp() override {
        // The lanes are process-wide and their epochs only grow: this test's speech epoch starts
        // beyond what earlier tests of the process left.
        outs->epoch = std::max(translation::dispatch::INBOUND().generation(),
                               translation::dispatch::OUTBOUND().generation()) +
                      1;
        // With lanes at 4 and 7 the epoch is now 8. It is set before the outputs are installed, so
        // nobody reads the initial 1 through them.
        translation::events::use_generator(model);
        translation::events::use_outputs(outs);
        translation::events::set_listen_mode(false);
    }
    // The release comes first, because a job blocked in the generator would otherwise keep its
    // lane from draining and the waits below would hang. The fakes are removed last, once no job
    // needs them.
    void TearDown() override {
        model->release();
        translation::events::end_session();
        // Jobs left from this test run to their (silent) end before the next test begins.
        auto in = translation::dispatch::INBOUND().drain(outs->epoch.load());
        auto out = translation::dispatch::OUTBOUND().drain(outs->epoch.load());
        in.wait();
        out.wait();
        translation::events::use_outputs(nullptr);
        translation::events::use_generator(nullptr);
    }
    // A failed assertion leaves only this helper; the calling test goes on and is reported as
    // failed.
    void store(const translation::TranslationSettings& s) {
        ASSERT_TRUE(translation::save_translation_settings(*stores, s).has_value());
    }
    static translation::TranslationSettings translating() {
        translation::TranslationSettings s;
        s.enabled = true;
        return s;
    }
};

}  // namespace qv::test
