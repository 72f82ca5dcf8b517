#pragma once
// Where the program finds the `ffmpeg` executable, and the time-limited runs of it that every
// recording-storage step shares.
//
// The search runs once per process (FFMPEG_PATH): beside the executable, then its "../Resources",
// then the directories of PATH. A miss stays a miss until the program restarts; nothing is
// ever downloaded.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::audio::recording {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// The cached search result (computed on first use, thread-safe).
std::optional<std::filesystem::path> find_ffmpeg_path();

// The search itself: `exe_dir` is the running executable's folder (if known), `path_env` the
// value of PATH (if set). Relative PATH entries are taken from the current directory.
std::optional<std::filesystem::path> find_ffmpeg_path_internal(
    const std::optional<std::filesystem::path>& exe_dir, const std::optional<std::string>& path_env);

// One finished child run.
struct FfmpegOutcome {
    bool success = false;
    bool timed_out = false;  // killed at its limit
    std::string status;      // "exit status: 1", "signal: 9 (SIGKILL)"
    std::string out;
    std::string err;
};

// Runs `program` with `args`, feeding `stdin_bytes` through a pipe (stdin is the null device when
// empty) while collecting standard output and error; the child is killed once `limit` passes.
// An error means the child could not be started ("Failed to spawn FFmpeg process: ...").
expected<FfmpegOutcome, std::string> run_child(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::string_view stdin_bytes, Millis limit);

// The next piece of a child's input; an empty view ends it. A piece stays valid until the next call.
using InputSource = std::function<std::string_view()>;

// The same with the input produced piece by piece as the child takes it, so input of any length
// passes through a buffer of the source's own size.
expected<FfmpegOutcome, std::string> run_child_streamed(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const InputSource& input, Millis limit);

}  // namespace qv::audio::recording
