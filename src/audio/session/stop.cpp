#include "audio/session/stop.hpp"

#include <fmt/format.h>

#include <future>
#include <mutex>

#include "audio/level_monitor.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/recording_saver.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/transcription/providers.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/executor.hpp"
#include "util/allocator.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::recording_commands {
namespace {

using Millis = std::chrono::milliseconds;
using Emitter = std::shared_ptr<qv::shell::EventEmitter>;

constexpr const char* T = LOG_TARGET;
constexpr const char* PROGRESS = "recording-shutdown-progress";

// Serialises whole stops; held across the stop's bounded waits, never taken by anything else.
std::mutex STOP_SERIAL;

void emit_progress(qv::shell::EventEmitter& events, const char* stage, const std::string& message,
                   unsigned progress) {
    qv::Json p = qv::Json::object();
    p["message"] = message;
    p["progress"] = progress;
    p["stage"] = stage;
    (void)events.emit(PROGRESS, p);  // a lost progress event changes nothing
}

// Runs `fn`; an exception is logged as `what` failing and reported as false.
template <class F>
bool guarded(const char* what, F&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        qv::log::error(T, "{} failed: {}", what, e.what());
    } catch (...) {
        qv::log::error(T, "{} failed: {}", what, "unknown error");
    }
    return false;
}

// Step 14: the session is gone from the registry.
void clear_session_registry() {
    set_is_recording(false);
    TRANSCRIPT_SINK.take();
    RECORDING_SESSION_ID.take();
    ACTIVE_TRANSCRIPTION.take();
}

// From the moment the stop took the manager: whatever way the stop leaves, the session does not
// stay half-stopped. A stop that failed before it cleared the registry clears it here, since
// nothing else could end the session any more (its manager is already gone).
class StoppingGuard {
public:
    StoppingGuard() { IS_RECORDING_STOPPING.store(true); }
    ~StoppingGuard() {
        if (!registry_cleared_) {
            qv::log::warn(T, "Recording stop ended early; clearing the recording session");
            if (auto h = TRANSCRIPT_SOURCE_LISTENER_ID.take()) h->unlisten();
            if (auto h = TRANSCRIPT_LISTENER_ID.take()) h->unlisten();
            if (auto task = TRANSCRIPTION_TASK.take(); task && *task) {
                (*task)->cancel();
                (*task)->detach();
            }
            clear_session_registry();
        }
        IS_RECORDING_STOPPING.store(false);
    }
    void registry_cleared() { registry_cleared_ = true; }

private:
    bool registry_cleared_ = false;
};

// Emits a "processing_transcripts" tick every `period` until stopped.
class WaitTicker {
public:
    WaitTicker(Emitter events, Millis period) {
        token_ = qv::rt::CancellationToken();
        handle_ = qv::rt::spawn("recording-stop-ticker", [events, period, token = token_] {
            const auto began = std::chrono::steady_clock::now();
            while (!token.wait_for(period)) {
                const auto elapsed = static_cast<unsigned long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
                        .count());
                qv::Json p = qv::Json::object();
                p["detailed"] = true;
                p["elapsed_seconds"] = elapsed;
                p["message"] = fmt::format("Processing transcripts... ({}s elapsed)", elapsed);
                p["progress"] = 40u;
                p["stage"] = "processing_transcripts";
                (void)events->emit(PROGRESS, p);
            }
        });
    }
    // Stops the ticks; no tick follows the return unless an emit is stuck (then it is left behind).
    ~WaitTicker() {
        token_.cancel();
        if (!handle_.join_for(std::chrono::seconds(1))) handle_.detach();
    }

private:
    qv::rt::CancellationToken token_;
    qv::rt::JoinHandle handle_;
};

// Step 6: true when every queued chunk was transcribed and published.
bool drain_transcription_task(transcription::TranscriptionTask& task, const StopServices& services,
                              const Emitter& events) {
    qv::log::info(T, "Waiting for pending transcription chunks (up to 10 minutes)");
    WaitTicker ticker(events, services.limits.tick);
    CaptureSelectionFlags selection;
    if (services.capture_selection)
        guarded("Reading the capture selection", [&] { selection = services.capture_selection(); });
    const Millis limit = selection.streaming ? services.limits.streaming_drain : services.limits.drain;

    bool drained = false;
    if (task.wait_for(limit)) {
        bool overflow = false;
        if (services.capture_selection)
            guarded("Reading the capture selection",
                    [&] { overflow = services.capture_selection().overflow; });
        drained = !task.ended_abnormally() && !overflow;
    } else {
        task.cancel();
        if (!task.wait_for(services.limits.cancel_wait)) {
            qv::log::warn(
                T, "Transcription worker did not end after its cancellation; leaving it to end on its own");
            task.detach();
        }
    }
    if (drained)
        qv::log::info(T, "Transcription worker drained without a reported error");
    else
        qv::log::warn(T,
                      "Transcription did not finish; worker cancellation completed and recording retained");
    return drained;
}

// Step 9 for one local engine, within `limit`.
void unload_local_model(const transcription::EngineDescriptor& descriptor, Millis limit) {
    const std::string& icon = descriptor.icon;
    const std::string& label = descriptor.name;
    qv::log::info(T, "{} Unloading {} model...", icon, label);
    std::shared_ptr<transcription::Recognizer> engine = descriptor.slot.get ? descriptor.slot.get() : nullptr;
    if (!engine) {
        qv::log::warn(T, "⚠️ No {} engine found to unload model", label);
        return;
    }
    const std::string name = engine->get_current_model().value_or("unknown");
    qv::log::info(T, "Current {} model before unload: '{}'", label, name);
    // The engine frees its model only between two calls; the task owns its reference, so one left
    // behind frees the model as soon as the call in progress returns.
    auto promise = std::make_shared<std::promise<bool>>();
    auto unloaded = promise->get_future();
    auto handle = qv::rt::spawn("recording-stop-unload", [engine, promise] {
        bool had = false;
        try {
            had = engine->unload();
        } catch (...) {
        }
        promise->set_value(had);
    });
    if (unloaded.wait_for(limit) != std::future_status::ready) {
        handle.detach();
        qv::log::warn(T, "⚠️ {} model '{}' is still transcribing; it is unloaded once that call ends",
                      label, name);
        return;
    }
    handle.join();
    if (unloaded.get())
        qv::log::info(T, "✅ {} model '{}' unloaded successfully", label, name);
    else
        qv::log::warn(T, "⚠️ Failed to unload {} model '{}'", label, name);
}

void unload_model(const std::optional<ActiveTranscription>& transcription, const StopServices& services) {
    const transcription::EngineDescriptor* local =
        transcription && services.engines ? services.engines->find(transcription->provider) : nullptr;
    if (local)
        unload_local_model(*local, services.limits.unload);
    else if (transcription &&
             providers::provider_kind(transcription->provider) == providers::ProviderKind::Voxtral)
        qv::log::info(T, "Voxtral remains prepared for the next recording");
    else
        qv::log::info(T, "No local transcription model to unload for this recording");
    // The allocator keeps what the freed sessions and the recording's buffers used for later
    // allocations; give it back, or every meeting leaves the program a little larger.
    qv::allocator::release_free_memory();
}

// Step 10.
void report_meeting_end(const RecordingManager& manager, const RecordingFigures& figures,
                        const std::optional<ActiveTranscription>& transcription,
                        const StopServices& services) {
    qv::log::info(T, "📊 Collecting analytics for meeting end");
    std::uint64_t segments = 0;
    if (auto saver = manager.recording_saver()) segments = saver->get_transcript_segments().size();
    MeetingModels models;
    if (transcription) {
        models.transcription_provider = transcription->provider;
        models.transcription_model = transcription->model;
    }
    if (services.summary_model_config) {
        if (auto config = services.summary_model_config()) {
            models.summary_provider = config->provider;
            models.summary_model = config->model;
        }
    }
    const MeetingEnded meeting = meeting_ended(figures, models, segments);
    qv::expected<void, std::string> tracked = qv::unexpected(std::string("Analytics client not initialized"));
    if (services.analytics) tracked = services.analytics->track_meeting_ended(meeting);
    if (tracked)
        qv::log::info(T, "✅ Analytics tracked successfully for meeting end");
    else
        qv::log::warn(T, "⚠️ Failed to track analytics: {}", tracked.error());
}

// Step 12 with a manager: the final save, abandoned where it stands at its limit. The save task
// owns what it works on, so an abandoned save finishes (or fails) on its own without harm.
std::optional<const char*> save_meeting(std::shared_ptr<RecordingManager> manager, const Emitter& events,
                                        std::optional<double> duration, bool retain_checkpoints, Millis limit,
                                        bool& disk_full) {
    auto promise = std::make_shared<std::promise<qv::expected<void, std::string>>>();
    auto result = promise->get_future();
    auto handle =
        qv::rt::spawn("recording-final-save", [manager, events, duration, retain_checkpoints, promise] {
            qv::expected<void, std::string> saved{};
            try {
                saved = manager->save_recording_only(*events, duration, retain_checkpoints);
            } catch (const std::exception& e) {
                saved = qv::unexpected(std::string(e.what()));
            } catch (...) {
                saved = qv::unexpected(std::string("unknown error"));
            }
            promise->set_value(std::move(saved));
        });
    if (result.wait_for(limit) != std::future_status::ready) {
        handle.detach();
        qv::log::warn(T, "⏱️ File I/O timeout (5 minutes) reached during save, continuing shutdown");
        return AUDIO_SAVE_TIMEOUT;
    }
    handle.join();
    auto saved = result.get();
    if (!saved) {
        qv::log::warn(T, "⚠️ Error during recording cleanup (transcripts preserved): {}", saved.error());
        disk_full = disk_full || recording::is_disk_full_error(saved.error());
        return AUDIO_SAVE_FAILED;
    }
    qv::log::info(T, "✅ Recording data saved successfully during cleanup");
    return std::nullopt;
}

// The exit's own save of the meeting; a failure leaves it to the recovery at the next start.
std::optional<std::string> save_to_library(const LibrarySave& save, const ExitMeeting& meeting) {
    try {
        auto saved = save(meeting);
        if (saved) return *saved;
        qv::log::error(T, "Could not save the meeting to the library before the exit: {}", saved.error());
    } catch (const std::exception& e) {
        qv::log::error(T, "Could not save the meeting to the library before the exit: {}", e.what());
    }
    return std::nullopt;
}

}  // namespace

qv::expected<void, std::string> stop_recording(qv::shell::App& app, const SessionServices& services,
                                               const std::string& save_path, StopMode mode) {
    (void)save_path;  // the meeting folder chosen at start holds the files
    try {
        return stop_recording_with(std::make_shared<qv::shell::AppEventEmitter>(app), services, mode);
    } catch (const std::exception& e) {
        qv::log::error(T, "Recording stop failed: {}", e.what());
        return qv::unexpected(std::string(e.what()));
    }
}

namespace {

// Stops the streams and flushes the pipeline; AUDIO_SAVE_FAILED into `failure` when that fails.
void stop_streams(const std::shared_ptr<RecordingManager>& manager, std::optional<std::string>& failure) {
    if (!manager) {
        qv::log::warn(T, "No recording manager found to stop");
    } else {
        qv::log::info(T, "🚀 Using FORCE FLUSH to eliminate pipeline accumulation delays");
        std::string error;
        try {
            manager->stop_streams_and_force_flush();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (!error.empty()) {
            qv::log::error(T, "❌ Failed to stop audio streams: {}", error);
            failure = AUDIO_SAVE_FAILED;
        } else {
            qv::log::info(T, "✅ Audio streams stopped successfully - no more chunks will be created");
        }
    }
}

// Where the stopped meeting's files are, and the library's meeting when the exit saved it there.
struct FinalizedMeeting {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> meeting_name;
    std::optional<std::string> saved_meeting;
};

// The final save of the meeting (or, after an early exit save, the last transcripts and the
// checkpoints' cleanup); the manager goes here.
FinalizedMeeting finalize_meeting(std::shared_ptr<RecordingManager>& manager, const Emitter& events,
                                  const StopServices& services,
                                  const std::optional<RecordingFigures>& figures, bool saved_early,
                                  std::optional<std::string>& failure, bool& disk_full) {
    FinalizedMeeting out;
    auto& [folder, meeting_name, saved_meeting] = out;
    if (!manager) {
        qv::log::info(T, "ℹ️ No recording manager available for cleanup");
        failure = AUDIO_SAVE_FAILED;
    } else if (saved_early) {
        // The files are final; the lines the drain published are written once more, and the
        // checkpoints go only when every stage succeeded.
        if (auto saver = manager->recording_saver(); saver && saver->meeting_folder()) {
            folder = saver->meeting_folder();
            meeting_name = saver->meeting_name();
            if (auto written = saver->write_transcripts_json(*folder); !written) {
                qv::log::warn(T, "Failed to write the transcripts after the drain: {}", written.error());
                failure = AUDIO_SAVE_FAILED;
                disk_full = disk_full || recording::is_disk_full_error(written.error());
            }
            if (!failure && !recording::cleanup_checkpoints(*folder))
                qv::log::warn(T, "Checkpoints retained because cleanup could not be verified");
            if (services.save_to_library && meeting_name)
                saved_meeting = save_to_library(services.save_to_library,
                                                {*meeting_name, *folder, saver->get_transcript_segments()});
        }
        manager.reset();
    } else {
        qv::log::info(T, "🧹 Performing final cleanup and saving recording data");
        if (auto saver = manager->recording_saver()) {
            folder = saver->meeting_folder();
            meeting_name = saver->meeting_name();
        }
        // After a failed stage the checkpoints stay beside the final audio, so the recording
        // remains recoverable as the report tells the user.
        const bool retain = failure.has_value();
        if (auto code = save_meeting(manager, events, figures->active_duration, retain, services.limits.save,
                                     disk_full))
            failure = *code;
        manager.reset();  // an abandoned save keeps its own reference until it ends
    }

    return out;
}

// The final progress, "recording-stopped" and the tray: what the page learns of the stop.
qv::expected<void, std::string> report_stop(const Emitter& events, const SessionServices& session,
                                            const FinalizedMeeting& meeting,
                                            const std::optional<std::string>& session_id,
                                            const std::optional<std::string>& failure, bool disk_full,
                                            bool translation_drained) {
    // 15.
    std::optional<std::string> folder_text;
    std::optional<std::string> name_text;
    if (meeting.folder && meeting.meeting_name) {
        folder_text = recording::lossy_utf8(*meeting.folder);
        name_text = *meeting.meeting_name;
    }
    qv::log::info(T, "📤 Preparing recording metadata for frontend save");
    qv::log::info(T, "   folder_path: {}", qv::text::debug(folder_text));
    qv::log::info(T, "   meeting_name: {}", qv::text::debug(name_text));
    if (meeting.saved_meeting)
        qv::log::info(T, "💾 Meeting saved to the library before the exit: {}", *meeting.saved_meeting);
    else
        qv::log::info(T, "💾 Database save is left to the frontend");

    // 16, 17.
    const qv::Json persistence = persistence_outcome(failure, disk_full);
    qv::Json complete = qv::Json::object();
    complete["message"] =
        failure ? "Recording stopped; saving needs attention" : "Recording stopped successfully";
    complete["persistence"] = persistence;
    complete["progress"] = 100u;
    complete["stage"] = "complete";
    (void)events->emit(PROGRESS, complete);
    if (auto sent = events->emit("recording-stopped",
                                 recording_stopped_payload(folder_text, name_text, persistence, session_id,
                                                           translation_drained, meeting.saved_meeting));
        !sent)
        return qv::unexpected(sent.error());
    if (session.tray) guarded("Tray refresh", [&] { session.tray->update_tray_menu(); });
    qv::log::info(T, "Recording capture stopped; persistence status: {}",
                  failure ? "needs attention" : "saved");
    return {};
}

}  // namespace

qv::expected<void, std::string> stop_recording_with(Emitter events, const SessionServices& session,
                                                    StopMode mode) {
    const StopServices& services = session.stop;
    qv::log::info(
        T, "🛑 Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
    // A stop that comes while another runs waits here; it then finds the session gone.
    std::lock_guard serial(STOP_SERIAL);

    // 2.
    if (!IS_RECORDING.load()) {
        qv::log::info(T, "Recording was not active");
        return {};
    }
    // 3.
    const std::optional<ActiveTranscription> transcription = ACTIVE_TRANSCRIPTION.get();
    const std::optional<std::string> session_id = RECORDING_SESSION_ID.get();
    emit_progress(*events, "stopping_audio", "Stopping audio capture...", 20);

    // 4. The level meter goes first: nothing of it follows "recording-stopped".
    guarded("Ending the level meter", [] { simple_level_monitor::end_audio_level_monitoring(); });
    std::shared_ptr<RecordingManager> manager = RECORDING_MANAGER.take().value_or(nullptr);
    StoppingGuard stopping;
    std::optional<RecordingFigures> figures;
    if (manager) figures = read_recording_figures(*manager->state());
    std::optional<std::string> failure;  // the code of the last failing stage
    bool disk_full = false;              // a save failed for lack of space on the disk

    // 5.
    stop_streams(manager, failure);

    // On exit the files come first: the process may be killed while transcription still runs. The
    // checkpoints stay until the drain shows that nothing is missing.
    bool saved_early = false;
    if (mode == StopMode::Exit && manager) {
        qv::log::info(T, "Saving the recording before the exit waits on transcription");
        if (auto code = save_meeting(manager, events, figures->active_duration, true, services.limits.save,
                                     disk_full))
            failure = *code;
        saved_early = true;
    }

    // 6.
    emit_progress(*events, "processing_transcripts", "Processing remaining transcript chunks...", 40);
    auto task = TRANSCRIPTION_TASK.take().value_or(nullptr);
    if (!task) {
        qv::log::info(T, "ℹ️ No transcription task found to wait for");
    } else if (!drain_transcription_task(*task, services, events)) {
        failure = TRANSCRIPTION_INCOMPLETE;
    }
    task.reset();  // joined, or given up on after its cancellation

    // 7.
    if (auto h = TRANSCRIPT_SOURCE_LISTENER_ID.take()) h->unlisten();
    if (auto h = TRANSCRIPT_LISTENER_ID.take()) h->unlisten();

    // 8, 9.
    emit_progress(*events, "unloading_model", "Unloading speech recognition model...", 70);
    qv::log::info(T, "🧠 All transcript chunks processed. Now safely unloading transcription model...");
    // At exit a worker that did not finish still holds its engine, and the process ends anyway:
    // waiting for the engine would make the exit as long as the backlog.
    if (mode == StopMode::Exit && failure == TRANSCRIPTION_INCOMPLETE)
        qv::log::info(T, "Leaving the transcription model to the exit");
    else
        guarded("Unloading the transcription model", [&] { unload_model(transcription, services); });

    // 10.
    if (manager)
        guarded("Meeting-end analytics",
                [&] { report_meeting_end(*manager, *figures, transcription, services); });

    // 11, 12.
    emit_progress(*events, "finalizing", "Finalizing recording and cleaning up resources...", 90);
    const FinalizedMeeting meeting =
        finalize_meeting(manager, events, services, figures, saved_early, failure, disk_full);

    // 13.
    qv::log::info(T, "🔍 Setting IS_RECORDING to false");
    bool translation_drained = true;
    guarded("Translation drain", [&] {
        if (!services.translation) return;
        if (!session_id)
            services.translation->end_session();
        else
            translation_drained =
                services.translation->finish_session(*session_id, services.limits.translation);
    });

    // 14.
    clear_session_registry();
    stopping.registry_cleared();

    // 15-17.
    if (auto reported =
            report_stop(events, session, meeting, session_id, failure, disk_full, translation_drained);
        !reported)
        return reported;
    // 18: the guard clears IS_RECORDING_STOPPING.
    return {};
}

}  // namespace qv::audio::recording_commands
