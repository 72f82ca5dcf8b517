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
// A helper that dies before finish() (its output ends, a write finds its input gone, or it has
// exited) is replaced once for the rest of the recording: the next feed_audio starts a fresh one
// on the same source and timeline. The fresh helper counts its time and its speakers from zero, so
// the client shifts its times by where its audio begins and numbers its speakers after the highest
// one any earlier helper reported: its speaker "1" never merges with the dead helper's "1". The
// audio between the death and the restart gets no segments and is declared final, so its spans
// fall back to unknown at once. A second death is final: the timeline is closed. Each loss is
// logged and told through Config::on_loss, once.
//
// finalize_through asks the helper to make its results final through a time of the source (where a
// line of speech ended) as soon as it holds that audio, instead of after the overlap of its next
// window has arrived: the helper is started with "--finalize-fd 3" and reads the requests, one JSON
// line {"finalize_through": seconds} each, from its descriptor 3. A request never waits: one that does
// not fit the pipe is dropped, and the helper's regular windows finalize that time later.
//
// The last HELPER_STDERR_LIMIT bytes of each helper's standard error are kept and logged with its
// one-line reason when it dies during the recording or exits unsuccessfully after finish().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A helper that died during the recording, as told to the client's owner.
struct HelperLoss {
    std::string source;      // "system" or "mic"
    bool restarted = false;  // a fresh helper took over; false: labels fall back to unknown from now on
    std::string reason;      // one line: the helper's last words, else how it ended
};

class DiarizationClient {
public:
    struct Config {
        std::chrono::milliseconds finish_timeout{15000};
        std::chrono::milliseconds poll_interval{20};
        double max_queued_seconds = 120;
        // Called on the owner's thread (from feed_audio or finish), at most once per helper.
        std::function<void(const HelperLoss&)> on_loss;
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
    // Asks for the timeline to be final through `seconds` of the source (times before the current
    // helper's audio, or not after an earlier request, are not asked for).
    void finalize_through(double seconds);
    void finish();

    const SpeakerTimeline& timeline() const { return timeline_; }
    // Audio accepted by feed_audio that the writer has not yet handed to the current helper.
    double queued_seconds() const;
    // The current helper's process id; -1 once the last one has been lost.
    pid_t helper_pid() const;

private:
    struct Helper;

    DiarizationClient(std::uint32_t input_rate, std::string source, Config config);
    // A running helper whose audio begins at 16 kHz sample `first_sample` of the source and whose
    // speaker numbers follow `speaker_base` (the replacement, once restarted_ is set); the error
    // text when it cannot be run.
    expected<std::unique_ptr<Helper>, std::string> launch(std::uint64_t first_sample,
                                                          std::uint64_t speaker_base);
    bool helper_died() const;
    // Stops the dead helper, tells how it ended and starts the one replacement when it is still due.
    void replace_dead_helper(std::uint64_t samples_before);
    void give_up(const std::string& why);
    void writer_loop(Helper& h);
    void reader_loop(Helper& h);
    void report_exit_failure(Helper& h, const std::string& how);

    std::uint32_t input_rate_;
    Config config_;
    std::uint64_t samples_fed_ = 0;  // touched only by the owner's thread
    bool finished_ = false;          // touched only by the owner's thread
    bool restarted_ = false;         // touched only by the owner's thread: the one replacement is used
    SpeakerTimeline timeline_;
    std::unique_ptr<Helper> helper_;                 // touched only by the owner's thread; none once lost
    std::atomic<bool> finishing_{false};             // finish() has begun: an ending helper is expected
    std::atomic<std::uint64_t> highest_speaker_{0};  // the highest numbered speaker stored so far
};

}  // namespace qv::audio::diarization
