#pragma once
// The live client of the diarization helper `mirelkast`: one helper process per audio source,
// fed the source's audio at 16 kHz, its JSON lines read into the source's SpeakerTimeline.
//
// feed_audio never waits for the helper: blocks go through a queue that a writer thread empties
// into the helper's standard input, so a helper that is still loading its models never stalls the
// capture pipeline. A helper that falls more than `max_queued_seconds` behind is given up: its queue
// is dropped and its input closed, so its clock stays exact for what it got, and later spans fall
// back to unknown. finish() closes the input, waits for the helper to exit (polling) and ends it by
// force when the wait passes its limit.
//
// The last HELPER_STDERR_LIMIT bytes of the helper's standard error are kept. A helper that ends
// before its input was closed, or exits unsuccessfully, is reported once for this client (that is,
// once per recording and source) with its one-line reason and the lines it left.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/diarization/speaker_timeline.hpp"
#include "rt/channel.hpp"
#include "util/expected.hpp"
#include "util/proc.hpp"

namespace qv::audio::diarization {

// Live speaker identification; copied from the translation settings. Only start() reads it.
inline std::atomic<bool> SPEAKER_ID_V2_ENABLED{false};
// At most one warning of the client family is logged per program run.
inline std::atomic<bool> WARNED_UNAVAILABLE{false};

struct Progress {
    double finalized_through = 0;
};

struct ProfileRow {
    std::string profile;
    float seconds = 0;
    std::string model;
    std::vector<float> embedding;
};

using HelperMessage = std::variant<Segment, Progress, ProfileRow>;

// One line of the helper's output: a Segment, a Progress or a ProfileRow, tried in that order.
expected<HelperMessage, std::string> parse_helper_message(std::string_view line);

// How much of the helper's standard error is kept: its last bytes, for the reason of a failure.
inline constexpr std::size_t HELPER_STDERR_LIMIT = 64 * 1024;

// The one-line reason of a failed helper run from what is left of its standard error: the message of
// its fatal report ("mirelkast: fatal error: ..."), else its last non-empty line; empty when it wrote
// nothing. Cut to at most 500 bytes.
std::string helper_failure_reason(std::string_view stderr_text);

// The helper's last messages in pieces of at most `piece_bytes`, each of whole lines where a line
// fits, and a longer line split between whole characters: together they are the text unchanged, so
// one log line per piece keeps every line, the fatal last one included.
std::vector<std::string> helper_tail_pieces(std::string_view tail, std::size_t piece_bytes = 768);
// Logs those pieces as warnings under `target`, each headed "<who>'s last messages:".
void log_helper_tail(std::string_view target, std::string_view who, std::string_view tail);

// QUORVANTELIX_MIRELKAST, else `mirelkast` beside this program, else (development builds only) the
// build tree's helper relative to the working directory, else the build tree's helper.
std::filesystem::path helper_path();

// Converts samples at `input_rate` to the helper's 16 kHz by index, given how many samples came before.
std::vector<float> map_to_16k(const float* samples, std::size_t count, std::uint64_t samples_before,
                              std::uint32_t input_rate);

class DiarizationClient {
public:
    struct Config {
        std::chrono::milliseconds finish_timeout{15000};
        std::chrono::milliseconds poll_interval{20};
        double max_queued_seconds = 120;
    };

    // None when live speaker identification is off or the helper cannot be run.
    static std::unique_ptr<DiarizationClient> start(std::uint32_t input_rate, const std::string& source);
    static std::unique_ptr<DiarizationClient> start(std::uint32_t input_rate, const std::string& source,
                                                    Config config);

    DiarizationClient(const DiarizationClient&) = delete;
    DiarizationClient& operator=(const DiarizationClient&) = delete;
    ~DiarizationClient();

    void feed_audio(const float* samples, std::size_t count);
    void feed_audio(const std::vector<float>& samples) { feed_audio(samples.data(), samples.size()); }
    void finish();

    const SpeakerTimeline& timeline() const { return timeline_; }
    // Audio accepted by feed_audio that the writer has not yet handed to the helper.
    double queued_seconds() const { return static_cast<double>(queued_samples_.load()) / 16000.0; }
    pid_t helper_pid() const { return child_.pid(); }

private:
    DiarizationClient(proc::Child child, int stdin_fd, int stdout_fd, int stderr_fd, std::uint32_t input_rate,
                      std::string source, Config config);
    void writer_loop();
    void reader_loop();
    void give_up(const std::string& why);
    void keep_stderr(const char* bytes, std::size_t count);
    void report_failure(const std::string& how);

    proc::Child child_;
    std::uint32_t input_rate_;
    Config config_;
    std::uint64_t samples_fed_ = 0;  // touched only by the owner's thread
    bool finished_ = false;          // touched only by the owner's thread
    SpeakerTimeline timeline_;

    rt::Channel<std::string> queue_;  // 16 kHz sample bytes for the writer
    std::atomic<std::uint64_t> queued_samples_{0};
    std::atomic<bool> abandoned_{false};    // the writer drops what is queued and closes the input
    std::atomic<bool> stop_reader_{false};  // the helper has been reaped: read what is left, then stop
    int stdin_fd_;                          // owned by the writer thread, which closes it
    int stdout_fd_;                         // owned by the reader thread, which closes it
    int stderr_fd_;                         // owned by the reader thread, which closes it
    std::atomic<bool> finishing_{false};    // finish() has begun: an ending helper is expected
    std::atomic<bool> reported_{false};     // this helper's failure has been logged
    std::mutex stderr_mutex_;
    std::string stderr_tail_;  // guarded by stderr_mutex_
    std::thread writer_;
    std::thread reader_;
};

}  // namespace qv::audio::diarization
