#pragma once
// The recording stop: ends the live session in fixed stages so that every speech segment already
// captured still reaches the transcript before anything is torn down. The UI follows it through
// "recording-shutdown-progress" and gets its outcome in "recording-stopped":
//
//   stopping_audio 20          the manager leaves the registry; devices stop, the pipeline flushes
//   processing_transcripts 40  the transcription worker works off its queue (ticks every 500 ms)
//   unloading_model 70         listeners removed, the local recognition model freed
//   finalizing 90              usage report, final save of the meeting folder, translation drain
//   complete 100               registry cleared, "recording-stopped", tray refresh
//
// Every stage runs even when an earlier one failed; a failure only changes the reported persistence
// outcome. Every wait is bounded (StopLimits). Stops run one at a time: a stop that arrives while
// another runs waits for it and then finds nothing to stop, so a session is unloaded and reported
// once. IS_RECORDING stays set until the files are saved and translation has drained; it and
// IS_RECORDING_STOPPING are cleared on every way out, including a stop that fails half-way.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/transcripts.hpp"
#include "audio/session/outcome.hpp"
#include "audio/transcription/engine_registry.hpp"
#include "audio/transcription/transcription_engine.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class App;
}

namespace qv::audio::recording_commands {

struct SessionServices;

// The stop's time limits. The program uses the defaults; tests pass short ones.
struct StopLimits {
    std::chrono::milliseconds drain{600'000};  // the transcription worker's queue
    // The same with the streaming recognition server: its loop's own 30 s flush budget plus 5 s for
    // its end steps, so the loop ends by itself (pieces published, or its time-out reported).
    std::chrono::milliseconds streaming_drain{35'000};
    // How long a cancelled worker may take to let go; past it, it is left to end on its own.
    std::chrono::milliseconds cancel_wait{30'000};
    // Freeing the local model waits for the engine's current call; a cancelled worker's call may
    // go on for minutes, so past this the model is freed once that call ends, without the stop.
    std::chrono::milliseconds unload{5'000};
    std::chrono::milliseconds save{300'000};       // the final save of the meeting folder
    std::chrono::milliseconds translation{8'000};  // both translation lanes
    std::chrono::milliseconds tick{500};           // progress while the worker drains
};

// What the stop reads of the live capture selection.
struct CaptureSelectionFlags {
    bool streaming = false;  // the recording fed the streaming recognition server
    bool overflow = false;   // audio for the streaming server had to be dropped
};

// Live translation's end of a recording's session.
class TranslationSessions {
public:
    virtual ~TranslationSessions() = default;
    virtual void end_session() = 0;
    // Flushes the session's pending fragments and waits up to `limit` for both lanes; true when the
    // session was this recording's and both drained in time.
    virtual bool finish_session(const std::string& session_id, std::chrono::milliseconds limit) = 0;
};

// The usage analytics' meeting-end event.
class MeetingAnalytics {
public:
    virtual ~MeetingAnalytics() = default;
    virtual qv::expected<void, std::string> track_meeting_ended(const MeetingEnded& meeting) = 0;
};

struct SummaryModelConfig {
    std::string provider;
    std::string model;
};

// A recording the program quits under, as its library takes it: nobody is left to save it once the
// page that would have is gone, so the exit's stop hands it over itself.
struct ExitMeeting {
    std::string title;
    std::filesystem::path folder;
    std::vector<recording::TranscriptSegment> lines;
};

// Saves the meeting to the library; the saved meeting's id, or why it could not be saved.
using LibrarySave = std::function<qv::expected<std::string, std::string>(const ExitMeeting&)>;

// What the stop reaches outside the audio family; part of the session's services. Every member may
// be left empty: no engine to unload, no streaming selection, translation with nothing pending,
// analytics without a client, no stored model configuration.
struct StopServices {
    StopLimits limits;
    // The local engines; the stop frees the model of the recording's engine.
    std::shared_ptr<const transcription::EngineRegistry> engines;
    std::function<CaptureSelectionFlags()> capture_selection;
    std::shared_ptr<TranslationSessions> translation;
    std::shared_ptr<MeetingAnalytics> analytics;
    std::function<std::optional<SummaryModelConfig>()> summary_model_config;
    // Used by the exit's stop only; empty leaves the meeting to the page (or to the recovery).
    LibrarySave save_to_library;
};

// How a stop orders its work. `Exit` is the stop of a recording the program is quitting under (a
// quit, SIGTERM at logout or shutdown, which kill a little later): the audio, transcripts.json and
// metadata.json are made final right after capture stops, before anything waits on transcription,
// and the lines published while the (short) drain runs are written once more afterwards. The meeting
// is then saved to the library through `save_to_library`, and "recording-stopped" carries its
// `meeting_id`, so a page still listening knows that nothing is left for it to save.
enum class StopMode { Normal, Exit };

// The stop as the shell, the tray and the start cancellation call it, over the session's services
// (their `stop` part and their tray). `save_path` is not read: the files are those of the meeting
// folder chosen at start. Success whenever the sequence ran to its end; the only error is the event
// system's when "recording-stopped" could not be sent.
qv::expected<void, std::string> stop_recording(qv::shell::App& app, const SessionServices& services,
                                               const std::string& save_path,
                                               StopMode mode = StopMode::Normal);

// The same on a given event sink.
qv::expected<void, std::string> stop_recording_with(std::shared_ptr<qv::shell::EventEmitter> events,
                                                    const SessionServices& services,
                                                    StopMode mode = StopMode::Normal);

}  // namespace qv::audio::recording_commands
