/*
 * Starts child programs with a chosen environment and uses that to run a PulseAudio daemon of the
 * test's own, talk to it and stop it. The daemon stays a child whose pid the object holds, while
 * helpers such as pactl and paplay run to completion through run_program. start() writes the
 * script, launches the daemon and returns the object only once a client gets an answer, so later
 * calls can assume a listening server. Those calls find it through PULSE_SERVER, which is set for
 * each child rather than for the test process.
 */
#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

namespace qv::test {

namespace {

// The key compared includes its '=', so "HOME=/x" replaces HOME but leaves HOMEPAGE alone. Each
// extra entry must therefore contain one: without it the key is empty and matches every inherited
// entry.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool overridden = false;
        for (const auto& x : extra) {
            auto key = x.substr(0, x.find('=') + 1);
            if (entry.rfind(key, 0) == 0) overridden = true;
        }
        if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer into the strings of v, so v must outlive the result and stay unchanged while
// it is used. The closing null is the end marker exec needs.
std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Takes its vectors by value because the argument arrays need writable strings. A negative
// descriptor leaves the child with the inherited stream. The duplicates made for 1 and 2 stay open
// across exec even though the originals are close-on-exec.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    auto a = c_array(argv);
    auto e = c_array(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::string quote_value(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == ' ')
            out += "\\ ";
        else
            out += c;
    }
    return out;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                std::string* output) {
    int fds[2] = {-1, -1};
    if (output && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn(argv, merged_env(extra_env), output ? fds[1] : devnull, devnull);
    // The parent must drop its copy of the write end, or the read loop below would never see the
    // end of the output.
    if (output) ::close(fds[1]);
    ::close(devnull);
    if (pid < 0) {
        if (output) ::close(fds[0]);
        return -1;
    }
    // Drained before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both. The text is appended to whatever the string already held.
    if (output) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal also gives -1, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PulseDaemon::null_sink(const std::string& sink_name, const std::string& description,
                                   const std::string& bus, const std::string& spec) {
    std::string props = "device.description='" + quote_value(description) + "'";
    if (!bus.empty()) props += " device.bus=" + bus;
    return "load-module module-null-sink sink_name=" + sink_name + " " + spec + " sink_properties=\"" +
           props + "\"";
}

std::string PulseDaemon::virtual_source(const std::string& source_name, const std::string& master_sink,
                                        const std::string& description, const std::string& bus) {
    std::string props = "device.description='" + quote_value(description) + "'";
    if (!bus.empty()) props += " device.bus=" + bus;
    return "load-module module-virtual-source source_name=" + source_name + " master=" + master_sink +
           ".monitor source_properties=\"" + props + "\"";
}

// Every failing return destroys d, whose destructor stops a daemon that is still running.
std::unique_ptr<PulseDaemon> PulseDaemon::start(const std::vector<std::string>& script_lines,
                                                std::string* reason) {
    std::unique_ptr<PulseDaemon> d(new PulseDaemon());
    d->dir_ = make_temp_dir("pulse");
    auto rt = d->dir_ / "rt";
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    auto socket = rt / "native";
    d->server_ = "unix:" + socket.string();
    {
        std::ofstream s(d->dir_ / "start.pa");
        s << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n";
        for (const auto& l : script_lines) s << l << "\n";
    }
    // Runtime, state and home folders all point into the temporary folder, which keeps the daemon
    // away from the user's own PulseAudio files.
    std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + rt.string(), "XDG_RUNTIME_DIR=" + rt.string(),
                                    "HOME=" + d->dir_.string(),
                                    "PULSE_STATE_PATH=" + (d->dir_ / "state").string()};
    int log = ::open((d->dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // -n: no default script; root is accepted with a warning as long as --system=no.
    d->pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
                     "--disallow-module-loading=no", "--use-pid-file=no", "--log-target=stderr", "-F",
                     (d->dir_ / "start.pa").string()},
                    merged_env(env), log, log);
    ::close(log);
    if (d->pid_ < 0) {
        if (reason) *reason = "pulseaudio could not be started";
        return nullptr;
    }
    // Generous for a busy machine; the daemon's socket and "info" answer are polled, as it tells nothing.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        int status = 0;
        if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
            // This waitpid has already reaped the child, so the pid is cleared to keep the
            // destructor from signalling a number the system may have reused.
            d->pid_ = -1;
            if (reason) *reason = "pulseaudio exited: " + read_file(d->dir_ / "daemon.log");
            return nullptr;
        }
        // The socket check comes first because it is cheap and spares starting a pactl process on
        // each poll. The file alone is not enough; a client must also get an answer.
        if (std::filesystem::exists(socket) && d->pactl({"info"}) == 0) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (reason) *reason = "pulseaudio did not come up within 30 s: " + read_file(d->dir_ / "daemon.log");
    return nullptr;
}

PulseDaemon::~PulseDaemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Up to 100 polls 20 ms apart give the daemon about two seconds to exit by itself. If pid_
        // is still set after that, it is killed and reaped, so no zombie remains.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

// Replaces any earlier value for the whole process, and the destructor does not restore it.
void PulseDaemon::use_in_this_process() const { ::setenv("PULSE_SERVER", server_.c_str(), 1); }

int PulseDaemon::pactl(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {"PULSE_SERVER=" + server_}, out);
}

std::optional<std::uint32_t> PulseDaemon::load_module(const std::string& name,
                                                      const std::vector<std::string>& args) const {
    std::vector<std::string> a = {"load-module", name};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    if (pactl(a, &out) != 0) return std::nullopt;
    // pactl prints the new module's index, so "23\n" parses to 23; stoul stops at the newline.
    // Output without a leading number throws and becomes an empty result.
    try {
        return static_cast<std::uint32_t>(std::stoul(out));
    } catch (...) {
        return std::nullopt;
    }
}

bool PulseDaemon::unload_module(std::uint32_t index) const {
    return pactl({"unload-module", std::to_string(index)}) == 0;
}

bool PulseDaemon::play(const std::string& sink, const std::filesystem::path& file) const {
    return run_program({"paplay", "--device=" + sink, file.string()}, {"PULSE_SERVER=" + server_}) == 0;
}

std::optional<std::filesystem::path> PulseDaemon::speech_wav(const std::string& text,
                                                             const std::filesystem::path& folder) {
    // The name is fixed, so a second call with the same folder writes to the same path; use
    // separate folders to keep both recordings.
    auto path = folder / "speech.wav";
    if (run_program({"espeak-ng", "-w", path.string(), text}) != 0) return std::nullopt;
    return path;
}

}  // namespace qv::test
