#pragma once
// The Deep pass: a second, more careful text for every live line of a saved meeting, produced
// window by window (windows.hpp) by the local Whisper engine ("deep") or the user's Duvo+ server
// ("plus"), and stored beside the live lines, which stay as they are.
//
// One pass runs in the process at a time: start_deep_transcript takes RUNNING by exchange, clears
// CANCEL, names the meeting in ACTIVE_MEETING and starts the task, which clears ACTIVE_MEETING and
// then RUNNING on every way out. Every window is stored with the run's progress in one transaction,
// so a pass stopped (CANCEL, or a recording started) before a window resumes there on the next
// start. The deep tier holds the engine lifecycle lock for one window at a time; the plus tier never
// takes it.
//
// Event "deep-transcript-progress" {meeting_id, status, engine, covered_seconds, total_seconds,
// seconds_left, updated: [{transcript_id, deep_text}], error}.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/deep_transcript/windows.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/import/services.hpp"
#include "database/pool.hpp"
#include "platform/secret_store.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::deep_transcript {

inline constexpr const char* LOG_TARGET = "app_lib::audio::deep_transcript";
inline constexpr const char* PROGRESS_EVENT = "deep-transcript-progress";

inline constexpr const char* DEEP_ENGINE = "whisper-large-v3";
inline constexpr const char* PLUS_ENGINE = "voxtral-small-remote";
inline constexpr const char* DEEP_MODEL = "large-v3";

inline constexpr const char* NO_APP_STATE = "App state not available";
inline constexpr const char* NEEDS_CONSENT = "Confirm sending this meeting before starting Duvo+.";
inline constexpr const char* RECORDING_RUNS =
    "A recording is in progress. The deep transcript runs when the meeting has ended.";
inline constexpr const char* ALREADY_RUNNING = "A deep transcript is already running.";
inline constexpr const char* STOP_IT_FIRST = "A deep transcript is running; stop it first.";
inline constexpr const char* PLUS_NOT_SET_UP =
    "Duvo+ is not set up. Add your server, key and certificate fingerprint in Settings, then switch it on.";
inline constexpr const char* NO_FOLDER = "This meeting has no recording folder.";

enum class DeepTier { Deep, Plus };
const char* engine_label(DeepTier tier);

// A pass task exists.
extern std::atomic<bool> RUNNING;
// A stop was requested; cleared by every start.
extern std::atomic<bool> CANCEL;
// The meeting of the running pass.
std::optional<std::string> active_meeting();

// What the pass needs of the program, managed as one state object.
struct DeepTranscriptServices {
    // The batch jobs' services: events, database state, engine slots, the decoder's ffmpeg.
    std::shared_ptr<import::ImportServices> batch;
    // Where the Duvo+ key lives.
    std::shared_ptr<platform::SecretStore> secrets;
    // The summaries' transcript language detection; empty: every window goes out with "auto".
    LanguagePort detect_language;
    // The engine lifecycle lock for one window; empty: the process-wide lock.
    std::function<EngineLifecycleGuard()> acquire_lock;
};

struct DeepLine {
    std::string transcript_id;
    std::string deep_text;

    QV_FIELDS(DeepLine, QV_FIELD(transcript_id), QV_FIELD(deep_text))
};

struct DeepTranscriptProgress {
    std::string meeting_id;
    std::string status;
    std::string engine;
    double covered_seconds = 0;
    double total_seconds = 0;
    std::optional<double> seconds_left;
    std::vector<DeepLine> updated;
    std::optional<std::string> error;

    QV_FIELDS(DeepTranscriptProgress, QV_FIELD(meeting_id), QV_FIELD(status), QV_FIELD(engine),
              QV_FIELD(covered_seconds), QV_FIELD(total_seconds), QV_FIELD(seconds_left), QV_FIELD(updated),
              QV_FIELD(error))
};
Json to_json(const DeepTranscriptProgress& progress);

// round(left ÷ speed) with the speed in audio seconds per second, never below 0.1; none when not finite.
std::optional<double> estimate_seconds_left(double total, double covered, double processed, double elapsed);

// How a tier turns one window's cut into a text.
class WindowRecognizer {
public:
    virtual ~WindowRecognizer() = default;
    // The text of samples[from, to) (empty when the range is), with `plausible` decided against the
    // live text; none when the pass must pause instead.
    virtual expected<std::optional<std::string>, std::string> window_text(const std::vector<float>& samples,
                                                                          std::size_t from, std::size_t to,
                                                                          const std::string& language,
                                                                          const std::string& live_text,
                                                                          bool& plausible) = 0;
};

// What a pass counts while it handles its windows.
struct PassProgress {
    double total = 0;
    double covered = 0;
    double processed = 0;  // audio seconds of the windows handled in this pass
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// One window: cut, recognised, checked, spread over its lines, stored with the progress, and
// reported. False when the pass must pause before it (nothing stored).
expected<bool, std::string> handle_window(const DeepTranscriptServices& services, database::Pool& pool,
                                          const std::string& meeting_id, DeepTier tier,
                                          WindowRecognizer& recognizer, const Window& window,
                                          const std::vector<LiveLine>& all_lines, const std::vector<float>& samples,
                                          const std::string& language, PassProgress& progress);

// The first of the usual names in the folder (the extension in any ASCII case).
expected<std::filesystem::path, std::string> find_audio_file(const std::filesystem::path& folder);

// The commands' bodies.
expected<void, std::string> start_deep_transcript(const std::shared_ptr<DeepTranscriptServices>& services,
                                                  const std::string& meeting_id, std::optional<DeepTier> tier,
                                                  bool cloud_consent);
void cancel_deep_transcript();
expected<Json, std::string> get_deep_transcript(const DeepTranscriptServices& services,
                                                const std::string& meeting_id);
expected<void, std::string> clear_deep_transcript(const DeepTranscriptServices& services,
                                                  const std::string& meeting_id);

// Takes RUNNING and starts the task (the start command after its tier and consent checks).
expected<void, std::string> start(const std::shared_ptr<DeepTranscriptServices>& services,
                                  const std::string& meeting_id, DeepTier tier);
// The task body: the pass, its failure event, then ACTIVE_MEETING and RUNNING cleared. RUNNING must
// already be taken.
void run_task(const DeepTranscriptServices& services, const std::string& meeting_id, DeepTier tier);
// The pass itself; finished, nothing to do and paused are all successes.
expected<void, std::string> run(const DeepTranscriptServices& services, const std::string& meeting_id,
                                DeepTier tier);

}  // namespace qv::audio::deep_transcript

namespace qv::json {
template <>
struct Reader<audio::deep_transcript::DeepTier> {
    static expected<audio::deep_transcript::DeepTier, std::string> read(const Json& v);
};
}  // namespace qv::json
