/*
 * Builds the audio that tests feed in and drives the built helper as a child process. Samples are
 * made as float vectors, joined, and turned into the raw bytes a run reads on standard input; the
 * run's exit code and both output streams come back as one value. Model files are copied under
 * XDG_DATA_HOME, which a child inherits, so test and child use the same cache unless the caller
 * overrides that variable. Log capture hooks the process-wide logger for as long as the capture
 * object lives.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "Shared/AppLogger.hpp"
#include "support/build_paths.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace mirelkast::test {

namespace fs = std::filesystem;

// At 16000 samples per second the period is 4800 samples, of which the first 4160 sound and the
// last 640 stay zero. The sine's phase runs on the absolute index, so it does not restart after a
// pause. The rate must be at least 4, or the period rounds down to zero and cannot divide.
std::vector<float> tone(double hz, double seconds, int rate) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    const size_t period = static_cast<size_t>(0.3 * rate), voiced = static_cast<size_t>(0.26 * rate);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % period >= voiced) continue;
        out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return out;
}

std::vector<float> silence(double seconds, int rate) {
    return std::vector<float>(static_cast<size_t>(seconds * rate));
}

std::vector<float> concat(const std::vector<std::vector<float>>& parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string toBytes(const std::vector<float>& samples) {
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());  // the test host is little-endian
    return bytes;
}

fs::path modelsRoot() { return fs::path(std::getenv("XDG_DATA_HOME")) / "Brenovaxis" / "Models"; }

// Held by both the capture object and the observer's closure, so whichever lets go last frees it.
struct LogCapture::State {
    mutable std::mutex mutex;                                  // guards entries
    std::vector<std::pair<std::string, std::string>> entries;  // (line, message)
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    AppLogger::setObserver(
        [state = state_](AppLogger::Level level, const std::string& category, const std::string& message) {
            std::lock_guard lock(state->mutex);
            state->entries.emplace_back(
                std::string("[") + AppLogger::levelWord(level) + "] [" + category + "] " + message, message);
        });
}

LogCapture::~LogCapture() { AppLogger::setObserver({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& e : state_->entries) out.push_back(e.first);
    return out;
}

// Goes through lines(), which takes the lock itself; locking here as well would deadlock, since
// the mutex is not recursive.
bool LogCapture::contains(const std::string& fragment) const {
    for (const auto& line : lines()) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> LogCapture::messagesStartingWith(const std::string& prefix) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& e : state_->entries) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (e.second.rfind(prefix, 0) == 0) out.push_back(e.second);
    }
    return out;
}

fs::path installTestModels() {
    // Pure tones stand for voices in these models; see tools/make_diarizer_test_models.py.
    const fs::path target =
        fs::path(std::getenv("XDG_DATA_HOME")) / "Brenovaxis" / "Models" / "speaker-diarization";
    // Only the parent is made here; the copy creates the target, or merges into one left by an
    // earlier test and overwrites files of the same name.
    fs::create_directories(target.parent_path());
    fs::copy(qv::test::in_build(MIRELKAST_TEST_MODELS_DIR), target,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return target;
}

std::vector<std::string> RunResult::lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    // A final newline adds no empty entry, and a last line without one is still kept.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

RunResult runHelper(const std::vector<std::string>& arguments, const std::string& input,
                    const std::vector<std::string>& extraEnv, bool readerGone) {
    const fs::path dir = qv::test::make_temp_dir("run");
    // Input and captured output go through files rather than pipes, so the parent can simply wait:
    // no pipe buffer can fill up and block either side.
    qv::test::write_file(dir / "in", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
    int gone[2] = {-1, -1};
    // The read end is closed before the child starts, so its very first write already meets a
    // broken pipe.
    if (readerGone && ::pipe(gone) == 0) {
        ::close(gone[0]);
        posix_spawn_file_actions_adddup2(&actions, gone[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> args{qv::test::in_build_text(MIRELKAST_BINARY)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once the vector is complete, because growing it could move the
    // strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Comparing with the equals sign included keeps a name from matching a longer one that
        // begins with it.
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                          [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; });
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    RunResult result;
    pid_t pid = 0;
    // If the spawn fails, exitCode keeps its initial -1, which no exited or killed child can give.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal is reported the way shells do it: signal 9 becomes 137.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (gone[1] >= 0) ::close(gone[1]);
    result.out = qv::test::read_file(dir / "out");
    result.err = qv::test::read_file(dir / "err");
    return result;
}

}  // namespace mirelkast::test
