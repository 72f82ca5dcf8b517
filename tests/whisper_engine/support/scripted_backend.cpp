/*
 * Gives tests a Whisper backend they control, stub model files, and a view of the process's log
 * output. The backend records each load and decoding, blocks it while the test holds it, then
 * answers with the error or segments set at that moment. One mutex guards that state, and one
 * condition variable wakes both the held calls and a test waiting for them. TerminalLog turns
 * stderr into a pseudo-terminal and collects what is written there on a background thread; it has
 * to be created before anything else installs the logger.
 */
#include "whisper_engine/support/scripted_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "support/build_paths.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace qv::test {

namespace fs = std::filesystem;

namespace {}  // namespace

// Counts itself in a record shared with the backend, so live_contexts() shows whether engines have
// let go of their models. Shared ownership keeps the record valid for a context that outlives the
// backend.
class ScriptedWhisperBackend::ScriptedContext final : public Context {
public:
    explicit ScriptedContext(std::shared_ptr<Live> live) : live_(std::move(live)) {
        std::lock_guard lock(live_->mutex);
        ++live_->count;
    }
    ~ScriptedContext() override {
        std::lock_guard lock(live_->mutex);
        --live_->count;
    }

private:
    std::shared_ptr<Live> live_;
};

qv::expected<std::shared_ptr<qv::whisper_engine::WhisperBackend::Context>, std::string>
ScriptedWhisperBackend::init_from_file(const std::string& path, const whisper_context_params& params) {
    std::unique_lock lock(mutex_);
    // Recorded before the hold, so loads() already lists a load that is still blocked.
    loads_.push_back({path, params});
    changed_.notify_all();
    // The wait gives up the mutex, so the test can go on using the backend. After 60 s the load
    // proceeds even if nobody released it, which keeps a failed test from hanging. The error is
    // read afterwards, so it can still be set during the hold.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !loads_held_; });
    if (load_error_) return qv::unexpected(*load_error_);
    return std::make_shared<ScriptedContext>(live_);
}

qv::expected<qv::whisper_engine::SegmentTexts, std::string> ScriptedWhisperBackend::full_with_state(
    Context&, const whisper_full_params& params, std::span<const float> samples) {
    std::unique_lock lock(mutex_);
    Decoding d;
    d.params = params;
    // Copying the parameters copies only pointers, whose text may be gone after the call, so the
    // strings are copied here. A null pointer leaves the field as it was.
    if (params.language) d.language = std::string(params.language);
    if (params.initial_prompt) d.initial_prompt = std::string(params.initial_prompt);
    d.initial_prompt_address = params.initial_prompt;
    d.samples = samples.size();
    decodings_.push_back(std::move(d));
    if (held_) {
        // Only blocked decodings are counted, and the notification wakes wait_for_held(). As with
        // loads, the hold ends by itself after 60 s.
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
        --waiting_;
    }
    // Read after the hold, so a change made meanwhile applies to this decoding too. An error takes
    // precedence over the segments.
    if (decode_error_) return qv::unexpected(*decode_error_);
    return segments_;
}

void ScriptedWhisperBackend::set_segments(qv::whisper_engine::SegmentTexts segments) {
    std::lock_guard lock(mutex_);
    segments_ = std::move(segments);
}

// Passing no value clears the error, and later loads succeed again.
void ScriptedWhisperBackend::fail_loads(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    load_error_ = std::move(error);
}

void ScriptedWhisperBackend::fail_decodings(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    decode_error_ = std::move(error);
}

// The flag changes under the mutex, so a waiter cannot miss it between testing its condition and
// going to sleep. All waiters are woken because held calls and waiting tests share the condition
// variable.
void ScriptedWhisperBackend::set_held(bool& flag, bool held) {
    {
        std::lock_guard lock(mutex_);
        flag = held;
    }
    changed_.notify_all();
}

void ScriptedWhisperBackend::hold_loads() { set_held(loads_held_, true); }
void ScriptedWhisperBackend::release_loads() { set_held(loads_held_, false); }
void ScriptedWhisperBackend::hold_decodings() { set_held(held_, true); }
void ScriptedWhisperBackend::release_decodings() { set_held(held_, false); }

// True as soon as at least n decodings are blocked together, false if that does not happen within
// the limit.
bool ScriptedWhisperBackend::wait_for_held(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
}

std::vector<ScriptedWhisperBackend::Load> ScriptedWhisperBackend::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

std::vector<ScriptedWhisperBackend::Decoding> ScriptedWhisperBackend::decodings() const {
    std::lock_guard lock(mutex_);
    return decodings_;
}

std::size_t ScriptedWhisperBackend::live_contexts() const {
    std::lock_guard lock(live_->mutex);
    return live_->count;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failed one ends
// this helper, not the test that called it.
void make_model_stub(const fs::path& path, std::uint32_t size_mb) {
    fs::create_directories(path.parent_path());
    // Nine tenths of the nominal size, rounded down to whole units of 1'048'576 bytes: 1549 gives
    // 1394.1, so 1394 units. The cast comes before the multiplication, which then runs in off_t
    // and not in int.
    const auto bytes = static_cast<off_t>(std::floor(size_mb * 0.9)) * 1'048'576;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "lmgg", 4), 4);
    // Extends the file past its four header bytes without writing data; the rest reads as zeros
    // and takes up almost no disk where sparse files are supported.
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
}

void make_catalogue_stub(const fs::path& models_dir, const std::string& name) {
    for (const auto& e : qv::whisper_engine::whisper_catalogue())
        if (e.name == name) return make_model_stub(models_dir / e.file_name, e.size_mb);
    // Reached only when no name matched, so a misspelt model fails the test here.
    FAIL() << "no catalogue model " << name;
}

std::shared_ptr<qv::whisper_engine::WhisperEngine> scripted_engine(
    const fs::path& models_dir, std::shared_ptr<ScriptedWhisperBackend> backend,
    qv::audio::devices::HardwareProfile hardware) {
    auto engine = qv::whisper_engine::WhisperEngine::new_with_models_dir(models_dir,
                                                                         {std::move(backend), hardware, {}});
    // A failure is recorded but does not end the test; the caller gets a null pointer.
    EXPECT_TRUE(engine);
    return engine ? *engine : nullptr;
}

fs::path generated_tiny_q5_1() { return qv::test::in_build(QV_WHISPER_TEST_MODEL); }

fs::path jfk_wav() { return source_dir() / "third_party/samples/jfk.wav"; }

}  // namespace qv::test

namespace qv::test {

struct TerminalLog::State {
    mutable std::mutex mutex;
    mutable std::condition_variable grew;
    std::string text;  // guarded by mutex
};

TerminalLog::TerminalLog() : state_(std::make_shared<State>()) {
    int master = -1, slave = -1;
    // Raw settings stop the terminal from rewriting output, such as adding a carriage return
    // before a newline, so the log can be searched as it was written.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
    }
    ::dup2(slave, STDERR_FILENO);
    ::close(slave);
    // The detached thread holds its own reference to the state and does not use the object itself.
    // It reads outside the lock, so text() and the waits are not blocked while no output arrives.
    std::thread([state = state_, master] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(state->mutex);
            state->text.append(buf, static_cast<std::size_t>(n));
            state->grew.notify_all();
        }
    }).detach();
    // Comes after stderr has become the terminal, as the logger is expected to choose its terminal
    // mode.
    const auto& setup = qv::log::install();
    if (setup.mode != qv::log::Mode::Terminal) ADD_FAILURE() << "the logger was installed before TerminalLog";
}

TerminalLog& TerminalLog::get() {
    static TerminalLog log;  // its reader thread shares the state and reads on until the process ends
    return log;
}

std::string TerminalLog::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

bool TerminalLog::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Searches everything collected so far, so text logged before the call also counts.
    return state_->grew.wait_for(lock, limit, [&] { return state_->text.find(needle) != std::string::npos; });
}

std::size_t TerminalLog::count(const std::string& needle, std::size_t n,
                               std::chrono::milliseconds limit) const {
    auto occurrences = [&] {
        std::size_t k = 0;
        // Moving on by one character counts overlapping matches: \"aa\" occurs twice in \"aaa\".
        for (auto at = state_->text.find(needle); at != std::string::npos;
             at = state_->text.find(needle, at + 1))
            ++k;
        return k;
    };
    std::unique_lock lock(state_->mutex);
    state_->grew.wait_for(lock, limit, [&] { return occurrences() >= n; });
    // Counted again after the wait, so the caller gets the real number, be it above n or, when the
    // limit ran out, below it.
    return occurrences();
}

}  // namespace qv::test
