/*
 * Finds the ffmpeg program and runs a child process under a time limit while feeding its input and
 * collecting its output. The search tries the places beside the executable first, then PATH, and
 * its result is kept for the life of the process. run_child is a one-piece front for
 * run_child_streamed, where a single poll loop serves all three pipes. One deadline covers
 * feeding, draining and the wait for the exit.
 */
#include "audio/recording/ffmpeg.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "util/log.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::ffmpeg";

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::string> path_env() {
    // Copied at once, since a later change to the environment may invalidate the pointer. An unset
    // PATH gives nothing, which skips the PATH search.
    const char* v = std::getenv("PATH");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<fs::path> find_ffmpeg_path_internal(const std::optional<fs::path>& exe_dir,
                                                  const std::optional<std::string>& path_value) {
    if (exe_dir) {
        for (const fs::path& candidate : {*exe_dir / "ffmpeg", *exe_dir / "../Resources" / "ffmpeg"}) {
            if (regular_file_at(candidate)) {
                log::debug(TARGET, "Found bundled FFmpeg: {:?}", candidate.string());
                return candidate;
            }
        }
    }
    if (path_value) {
        std::string_view rest = *path_value;
        while (true) {
            // With no colon left, find gives npos and substr takes the whole rest, so the last
            // entry is tried before the loop ends. "/usr/bin::/opt" gives "/usr/bin", an empty
            // entry read as the current directory, and "/opt".
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            fs::path dir = entry.empty() ? fs::path(".") : fs::path(std::string(entry));
            // Made absolute because the result is kept: a relative path would point elsewhere
            // after a change of the working directory.
            if (dir.is_relative()) {
                std::error_code ec;
                dir = fs::current_path(ec) / dir;
            }
            fs::path candidate = dir / "ffmpeg";
            if (regular_file_at(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                log::debug(TARGET, "Found administrator-installed FFmpeg in PATH: {:?}", candidate.string());
                return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    log::error(TARGET,
               "FFmpeg is unavailable. Reinstall an approved Quorvantelix bundle or ask your administrator "
               "to install FFmpeg on PATH. Automatic downloads are disabled.");
    return std::nullopt;
}

// A failed search is kept too, so an ffmpeg installed later is found only after a restart.
// Initialising the static is thread-safe: callers arriving during the first search wait for it.
std::optional<fs::path> find_ffmpeg_path() {
    // FFMPEG_PATH: filled exactly once; never searched again in this process.
    static const std::optional<fs::path> FFMPEG_PATH =
        find_ffmpeg_path_internal(executable_dir(), path_env());
    return FFMPEG_PATH;
}

expected<FfmpegOutcome, std::string> run_child(const fs::path& program, const std::vector<std::string>& args,
                                               std::string_view stdin_bytes, Millis limit) {
    // An empty source gives the child a null stdin instead of a pipe.
    if (stdin_bytes.empty()) return run_child_streamed(program, args, InputSource{}, limit);
    bool given = false;
    return run_child_streamed(
        program, args,
        [&]() -> std::string_view {
            if (given) return {};
            given = true;
            return stdin_bytes;
        },
        limit);
}

expected<FfmpegOutcome, std::string> run_child_streamed(const fs::path& program,
                                                        const std::vector<std::string>& args,
                                                        const InputSource& input, Millis limit) {
    proc::Options options;
    options.argv.push_back(program.string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_mode = input ? proc::Stdio::pipe : proc::Stdio::null;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::pipe;
    auto started = proc::Child::start(options);
    if (!started) return unexpected("Failed to spawn FFmpeg process: " + started.error());
    proc::Child& child = *started;

    // Set before the first call of the source, so time spent producing input counts against the
    // limit too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left_ms = [&]() -> int {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        // Capped at 1 << 30 ms, about 12 days, to fit the int poll takes; a longer limit still
        // holds, as the time left is worked out afresh each round. Less than a whole millisecond
        // counts as 0, which is expired.
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    };

    FfmpegOutcome outcome;
    std::string_view pending = input ? input() : std::string_view();
    int in = child.stdin_fd(), out = child.stdout_fd(), err = child.stderr_fd();
    // A source with nothing to give has its pipe closed right away, so the child sees the end of
    // its input.
    if (in >= 0 && pending.empty()) {
        child.close_stdin();
        in = -1;
    }
    // Feed the input and drain both outputs together, so neither side stalls on a full pipe.
    while (out >= 0 || err >= 0 || in >= 0) {
        int wait = left_ms();
        if (wait == 0) {
            outcome.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0, in_i = -1, out_i = -1, err_i = -1;
        if (in >= 0) fds[in_i = n++] = {in, POLLOUT, 0};
        if (out >= 0) fds[out_i = n++] = {out, POLLIN, 0};
        if (err >= 0) fds[err_i = n++] = {err, POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t w = ::write(in, pending.data(), pending.size());
            if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
            // The source is asked for more only once its last piece is fully written, so it may
            // reuse one buffer. If 65536 of 100000 bytes are taken, the remaining 34464 wait for
            // the next round.
            if (w > 0 && pending.empty()) pending = input();
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty() ||
                (fds[in_i].revents & (POLLERR | POLLHUP))) {
                child.close_stdin();  // all written, or the child stopped reading
                in = -1;
            }
        }
        char buf[65536];
        for (auto [idx, fd, sink] :
             {std::tuple{out_i, &out, &outcome.out}, std::tuple{err_i, &err, &outcome.err}}) {
            // Any event leads to a read, a hang-up included, because data may still sit in the
            // pipe; the stream ends only when read returns 0 or a real error.
            if (idx < 0 || !fds[idx].revents) continue;
            ssize_t r = ::read(*fd, buf, sizeof buf);
            if (r > 0)
                sink->append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                *fd = -1;  // end of file; the Child closes its own descriptors
        }
    }
    child.close_stdin();
    std::optional<proc::ExitStatus> status;
    // Closed outputs do not prove that the child has exited, so it gets what is left of the limit
    // to do so. Getting no status is treated as a timeout, and the child is stopped.
    if (!outcome.timed_out) status = child.wait_for(Millis(left_ms()));
    if (!status) {
        outcome.timed_out = true;
        status = child.stop(Millis(0));
    }
    // A run that hit its limit is a failure even if the child ended with success while being
    // stopped, as its output may be incomplete.
    outcome.success = !outcome.timed_out && status->success();
    outcome.status = status->describe();
    return outcome;
}

}  // namespace qv::audio::recording
