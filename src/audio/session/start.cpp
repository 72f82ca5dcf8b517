#include "audio/session/start.hpp"

#include <chrono>
#include <ctime>
#include <utility>

#include "audio/diarization/diarization_client.hpp"
#include "audio/level_monitor.hpp"
#include "audio/recording/preferences.hpp"
#include "audio/recording/recording_saver.hpp"
#include "audio/session/device_events.hpp"
#include "audio/session/preparation.hpp"
#include "audio/session/registry.hpp"
#include "audio/transcription/language_preference.hpp"
#include "shell/app.hpp"
#include "shell/event_emitter.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::recording_commands {

namespace {

using Result = qv::expected<void, std::string>;

std::string debug_opt(const std::optional<std::string>& s) { return qv::text::debug_opt(s); }

// The session's engine description with its keys in ascending order, as the events carry it.
qv::Json sorted_active_transcription(const ActiveTranscription& t) {
    qv::Json j = qv::Json::object();
    j["capture_mode"] = t.capture_mode;
    j["engine"] = t.engine;
    j["model"] = t.model;
    j["provider"] = t.provider;
    return j;
}

std::string local_meeting_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return buf;
}

recording::RecordingPreferences load_preferences(SessionServices& services) {
    if (!services.stores) return recording::RecordingPreferences{};
    return recording::load_recording_preferences(*services.stores, recording::process_capture_backend());
}

// True while `manager` is still the registry's live, not stopping session.
bool still_ours(const std::shared_ptr<RecordingManager>& manager) {
    if (IS_RECORDING_STOPPING.load()) return false;
    std::lock_guard lock(RECORDING_MANAGER.mu);
    return RECORDING_MANAGER.value && *RECORDING_MANAGER.value == manager;
}

// What the tail registered, taken back when a stop overtook it. Only values that are still ours are
// removed: a later session's registrations are left alone.
struct TailRegistrations {
    std::shared_ptr<recording::TranscriptSink> sink;
    std::optional<qv::shell::ListenHandle> source_listener;
    std::optional<qv::shell::ListenHandle> update_listener;

    void take_back() {
        if (source_listener) {
            source_listener->unlisten();
            std::lock_guard lock(TRANSCRIPT_SOURCE_LISTENER_ID.mu);
            if (TRANSCRIPT_SOURCE_LISTENER_ID.value &&
                TRANSCRIPT_SOURCE_LISTENER_ID.value->id() == source_listener->id())
                TRANSCRIPT_SOURCE_LISTENER_ID.value.reset();
        }
        if (update_listener) {
            update_listener->unlisten();
            std::lock_guard lock(TRANSCRIPT_LISTENER_ID.mu);
            if (TRANSCRIPT_LISTENER_ID.value && TRANSCRIPT_LISTENER_ID.value->id() == update_listener->id())
                TRANSCRIPT_LISTENER_ID.value.reset();
        }
        if (sink) {
            std::lock_guard lock(TRANSCRIPT_SINK.mu);
            if (TRANSCRIPT_SINK.value && *TRANSCRIPT_SINK.value == sink) TRANSCRIPT_SINK.value.reset();
        }
    }
};

}  // namespace

std::string map_recording_start_error(shell::App& app, SessionServices& services,
                                      const RecordingStartError& error) {
    services.tray->update_tray_menu();
    if (error.kind != RecordingStartError::Kind::SpeechRuntime)
        return fmt::format("Failed to start recording: {}", error.message);
    qv::log::error(LOG_TARGET, "Failed to initialize speech recognition: {}", error.message);
    app.emit(
        "transcription-error",
        qv::Json{{"actionable", false},
                 {"error", fmt::format("Failed to initialize speech recognition: {}", error.message)},
                 {"phase", "startup"},
                 {"userMessage",
                  "Speech recognition could not initialize. Restart Quorvantelix. If the problem continues, "
                  "repair or reinstall the app."}});
    return RUNTIME_INIT_FAILED;
}

namespace {

// The devices a start records from, and the preferences it read on the way.
struct ResolvedDevices {
    std::optional<devices::AudioDevice> microphone;
    std::optional<devices::AudioDevice> system;
    std::optional<recording::RecordingPreferences> preferences;
};

struct BuiltSession {
    std::shared_ptr<RecordingManager> manager;
    std::shared_ptr<recording::RecordingSaver> saver;
    bool auto_save = false;
};

// What the committed session's tail works with.
struct CommittedSession {
    std::shared_ptr<RecordingManager> manager;
    std::shared_ptr<recording::RecordingSaver> saver;
    std::string session_id;
    ActiveTranscription active;
    std::optional<transcription::TranscriptionEngine> engine;
    const StreamingCaptureSetup& streaming_setup;
    const StartRequest& request;
    bool listen_mode;
    bool with_devices;
};

// The batch engine of the selection, validated and made; none when streaming recognition transcribes
// (which is made ready here, and live translation warmed).
template <class Check>
qv::expected<std::optional<transcription::TranscriptionEngine>, std::string> resolve_recognition_engine(
    SessionServices& services, qv::shell::AppEventEmitter& events, const TranslationSettings& s1,
    bool streaming, const Check& check) {
    LiveTranslationPort& translation = *services.translation;
    StreamingRecognitionPort& streaming_port = *services.streaming;
    if (streaming) {
        if (auto ready = streaming_port.ensure_ready(s1.voxtral_delay_ms); !ready)
            return qv::unexpected(ready.error());
        if (auto c = check(); !c) return qv::unexpected(c.error());
        if (auto warm = translation.warm_live_translation_ready(s1); !warm) {
            // Settings that moved while the start prepared are retried; a model or voice that is not
            // ready only leaves the meeting without that part, which the page is told.
            if (!validate_prepared_settings(s1, translation.load_settings()))
                return qv::unexpected(warm.error());
            qv::log::warn(LOG_TARGET, "Recording with translation not ready: {}", warm.error());
            tell_translation_notice(events, warm.error(), warm.error());
        }
        if (auto c = check(); !c) return qv::unexpected(c.error());
    } else {
        qv::log::info(LOG_TARGET,
                      "🔍 Validating transcription model availability before starting recording...");
        const auto selection = services.engine_selection();
        if (auto valid = transcription::validate_transcription_model_ready(selection); !valid) {
            qv::log::error(LOG_TARGET, "Model validation failed: {}", valid.error());
            (void)events.emit(
                "transcription-error",
                qv::Json{{"actionable", false},
                         {"error", valid.error()},
                         {"phase", "startup"},
                         {"userMessage", fmt::format("Recording cannot start: {}", valid.error())}});
            return qv::unexpected(valid.error());
        }
        if (auto c = check(); !c) return qv::unexpected(c.error());
        qv::log::info(LOG_TARGET, "✅ Transcription model validation passed");
        auto made = transcription::get_or_init_transcription_engine(selection);
        if (!made) return qv::unexpected(made.error());
        return std::optional(std::move(*made));
    }
    return std::optional<transcription::TranscriptionEngine>{};
}

// The session's devices, resolved from the request (or the saved preferences, loaded into `out` with
// the default devices) and prepared; listen mode checks that the chosen side exists.
template <class Check>
qv::expected<ResolvedDevices, std::string> resolve_and_prepare_devices(
    SessionServices& services, qv::shell::AppEventEmitter& events, const StartRequest& request,
    bool with_devices, bool listen_mode, ListenAudioSource source, std::uint64_t epoch, const Check& check) {
    ResolvedDevices out;
    std::optional<std::string> wanted_mic = request.mic_device_name;
    std::optional<std::string> wanted_system = request.system_device_name;
    std::optional<recording::RecordingPreferences>& preferences = out.preferences;
    if (!with_devices) {
        preferences = load_preferences(services);
        qv::log::info(LOG_TARGET,
                      "📋 Loaded recording preferences: auto_save={}, preferred_mic={}, preferred_system={}",
                      preferences->auto_save, debug_opt(preferences->preferred_mic_device),
                      debug_opt(preferences->preferred_system_device));
        wanted_mic = preferences->preferred_mic_device;
        wanted_system = preferences->preferred_system_device;
    }

    // 15-18. Devices, the own-voice refusal and the bounded preparation.
    platform::AudioHost& host = *services.host;
    std::optional<devices::AudioDevice>& microphone = out.microphone;
    if (source != ListenAudioSource::System) microphone = resolve_mic_or_default(host, events, wanted_mic);
    if (auto refused = refuse_capture_of_own_voice(*services.translation, events, microphone); !refused)
        return qv::unexpected(refused.error());
    std::optional<devices::AudioDevice>& system = out.system;
    if (source != ListenAudioSource::Microphone) system = resolve_system_or_default(host, wanted_system);
    if (auto prepared = prepare_audio_for_recording(microphone, epoch, services.preparation, services.host);
        !prepared)
        return qv::unexpected(prepared.error());
    if (auto c = check(); !c) return qv::unexpected(c.error());

    // 20. Listen mode records only what the user chose, and only when it exists.
    if (listen_mode) {
        qv::log::info(
            LOG_TARGET,
            "🎧 Listen mode: source={}, microphone available={}, system audio available={}, outbound "
            "voice disabled",
            debug_name(source), microphone.has_value(), system.has_value());
        if (source != ListenAudioSource::System && !microphone)
            return qv::unexpected(std::string("Selected microphone is unavailable"));
        if (source != ListenAudioSource::Microphone && !system)
            return qv::unexpected(std::string("Selected system audio is unavailable"));
    }

    return out;
}

// The manager with its saver, the meeting's name and the error callbacks (steps 21-24).
BuiltSession build_recording_manager(shell::App& app, SessionServices& services, const StartRequest& request,
                                     bool with_devices, const StreamingCaptureSetup& streaming_setup,
                                     std::optional<recording::RecordingPreferences>& preferences) {
    const bool streaming = streaming_setup.enabled;
    // 21-24. The manager with its saver, meeting name and error callback.
    qv::log::info(LOG_TARGET, "{}",
                  with_devices ? "🚀 Starting async recording initialization with custom devices"
                               : "🚀 Starting async recording initialization");
    RecordingManagerOptions options =
        services.manager_options ? services.manager_options() : RecordingManagerOptions{};
    if (!options.streams.host) options.streams.host = services.host;
    if (streaming) options.pipeline.streaming = streaming_setup.capture;
    BuiltSession built;
    built.saver = std::make_shared<recording::RecordingSaver>(services.saver_options);
    auto& saver = built.saver;
    options.saver = saver_port(saver);
    built.manager = std::make_shared<RecordingManager>(std::move(options));
    auto& manager = built.manager;
    if (with_devices) {
        preferences = load_preferences(services);
        qv::log::info(LOG_TARGET, "📋 Loaded recording preferences: auto_save={}", preferences->auto_save);
    }
    built.auto_save = preferences->auto_save;
    const std::string meeting_name =
        request.meeting_name ? *request.meeting_name : "Meeting " + local_meeting_stamp();
    saver->set_meeting_name(meeting_name);
    manager->state()->set_error_callback(
        [&app](AudioError kind) { app.emit("recording-error", qv::Json(std::string(user_text(kind)))); });
    // A full disk is no audio fault: capture goes on, and the page learns why nothing is saved. The
    // page shows messages of "transcription-error" (of a phase other than "active" as a notice that
    // leaves the recording going), so the words reach the user there too.
    saver->set_storage_error_callback([&app](const std::string& message) {
        app.emit("recording-error", qv::Json(message));
        app.emit("transcription-error", qv::Json{{"actionable", false},
                                                 {"error", message},
                                                 {"phase", "recording-storage"},
                                                 {"userMessage", message}});
    });

    return built;
}

// The tail after the commit: the session is visible, and a stop may overtake each of its steps (device
// events, translation session, transcript history, the UI's event, the transcription task, the level
// meter). False when a stop overtook it and it took back what it registered.
bool finish_started_session(shell::App& app, SessionServices& services, qv::shell::AppEventEmitter& events,
                            const CommittedSession& c, AudioSender speech) {
    LiveTranslationPort& translation = *services.translation;
    const auto& [manager, saver, session_id, active, engine, streaming_setup, request, listen_mode,
                 with_devices] = c;
    const bool streaming = streaming_setup.enabled;
    // The tail: the session is visible; a stop may overtake each of the following steps.
    TailRegistrations registered;
    auto overtaken = [&]() {
        if (still_ours(manager)) return false;
        qv::log::info(LOG_TARGET,
                      "Recording was stopped while its start was finishing; releasing what it registered");
        registered.take_back();
        return true;
    };

    // 32. The device events of the published manager, with the session's state as their token;
    // none when a stop has already taken the manager.
    std::optional<devices::AudioDeviceMonitor::EventChannel> device_events;
    std::shared_ptr<RecordingState> session_state;
    std::shared_ptr<platform::AudioHost> session_host;
    {
        std::lock_guard lock(RECORDING_MANAGER.mu);
        if (RECORDING_MANAGER.value && *RECORDING_MANAGER.value == manager) {
            device_events = std::exchange(manager->device_events(), std::nullopt);
            session_state = manager->state();
            session_host = manager->stream_deps().host;
        }
    }

    // 33. The translation session.
    translation.begin_translation_session(session_id, translation.load_settings(), listen_mode);

    // 34. The device-event processor, which moves a lost microphone to the default input.
    if (device_events)
        spawn_device_event_processor(
            DeviceEventContext{std::make_shared<qv::shell::AppEventEmitter>(app), session_host, {}},
            std::move(*device_events), std::move(session_state));

    // 35-36. The transcript history writer and its two listeners.
    if (overtaken()) return false;
    registered.sink = std::make_shared<recording::TranscriptSink>(saver->transcript_sink());
    TRANSCRIPT_SINK.set(registered.sink);
    registered.source_listener =
        app.listen("transcript-source-update", [session_id, sink = registered.sink](const qv::Json& p) {
            recording::on_transcript_source_update(p, session_id, sink.get());
        });
    TRANSCRIPT_SOURCE_LISTENER_ID.set(*registered.source_listener);
    registered.update_listener =
        app.listen("transcript-update", [session_id, sink = registered.sink](const qv::Json& p) {
            recording::on_transcript_update(p, session_id, sink.get());
        });
    TRANSCRIPT_LISTENER_ID.set(*registered.update_listener);
    qv::log::info(LOG_TARGET, "✅ Transcript-update event listener registered for history persistence");
    if (overtaken()) return false;

    // 37. The UI learns the session.
    qv::Json started = qv::Json::object();
    started["active_transcription"] = sorted_active_transcription(active);
    started["devices"] = with_devices
                             ? qv::Json::array({request.mic_device_name.value_or("Default Microphone"),
                                                request.system_device_name.value_or("Default System Audio")})
                             : qv::Json::array({"Default Microphone", "Default System Audio"});
    started["message"] = with_devices ? "Recording started with custom devices and parallel processing"
                                      : "Recording started successfully with parallel processing";
    started["recording_session_id"] = session_id;
    started["workers"] = 3;
    (void)events.emit("recording-started", started);

    // 38. The transcription task; a stop that came meanwhile gets no task to wait for, so it is not
    // started at all.
    if (overtaken()) return false;
    transcription::TranscriptionTaskInputs inputs;
    inputs.events = std::make_shared<qv::shell::AppEventEmitter>(app);
    inputs.engine = engine;
    inputs.recording_session_id = session_id;
    inputs.chunks = std::move(speech);
    inputs.language_preference = transcription::get_language_preference_internal;
    if (streaming && streaming_setup.loop)
        inputs.streaming_loop = [loop = streaming_setup.loop, events = inputs.events, session_id](
                                    std::shared_ptr<transcription::LiveTranslationHooks> hooks,
                                    qv::rt::CancellationToken cancel) {
            loop(events, session_id, std::move(hooks), std::move(cancel));
        };
    inputs.hooks = translation.transcription_hooks();
    std::shared_ptr<transcription::TranscriptionTask> task =
        transcription::TranscriptionTask::start(std::move(inputs), services.transcription);
    TRANSCRIPTION_TASK.set(task);
    if (!still_ours(manager)) {
        // The stop may have looked for the task before it was stored: hand it back so it is not left
        // in the registry. It ends by itself once the stopped pipeline's input has drained.
        {
            std::lock_guard lock(TRANSCRIPTION_TASK.mu);
            if (TRANSCRIPTION_TASK.value && *TRANSCRIPTION_TASK.value == task)
                TRANSCRIPTION_TASK.value.reset();
        }
        registered.take_back();
        qv::rt::spawn("recording-start-orphan-task", [task]() mutable { task->wait(); }).detach();
        return false;
    }

    // The dock's level bars follow the recording's own microphone (measured after the pause gate),
    // never the other side's audio. The meter ends with the recording.
    if (SharedDevice mic = manager->state()->get_microphone_device()) {
        simple_level_monitor::LevelMeterDeps meter;
        meter.host = services.host;
        meter.events = std::make_shared<qv::shell::AppEventEmitter>(app);
        meter.recording_state = [state = manager->state()] { return state; };
        (void)simple_level_monitor::start_audio_level_monitoring(std::move(meter), {mic->name});
    }

    return true;
}

}  // namespace

Result run_recording_start(shell::App& app, SessionServices& services, StartVariant variant,
                           StartRequest request) {
    const bool with_devices = variant == StartVariant::WithDevices;
    // 1. The cancel generation this start belongs to.
    const std::uint64_t epoch = start_epoch_snapshot();
    auto check = [epoch]() { return ensure_start_not_cancelled(epoch); };

    // 2. Which side listen mode records.
    const bool listen_mode = with_devices && request.listen_mode.value_or(false);
    ListenAudioSource source = ListenAudioSource::Both;
    if (listen_mode) {
        auto parsed = parse_listen_audio_source(request.listen_audio_source);
        if (!parsed) return qv::unexpected(parsed.error());
        source = *parsed;
    }
    if (with_devices)
        qv::log::info(
            LOG_TARGET,
            "Starting recording with specific devices: mic={}, system={}, meeting={}, listen_mode={}",
            debug_opt(request.mic_device_name), debug_opt(request.system_device_name),
            debug_opt(request.meeting_name), listen_mode);
    else
        qv::log::info(LOG_TARGET, "Starting recording with default devices, meeting: {}",
                      debug_opt(request.meeting_name));

    // 4. One local-AI job at a time; the guard is released on every way out.
    auto lock = try_acquire_engine_lifecycle_lock();
    if (!lock) return qv::unexpected(lock.error());
    EngineLifecycleGuard guard = std::move(*lock);

    if (auto c = check(); !c) return c;
    const bool recording = IS_RECORDING.load();
    qv::log::info(LOG_TARGET, "🔍 IS_RECORDING state check: {}", recording);
    if (recording) return qv::unexpected(std::string(ALREADY_RECORDING_MESSAGE));

    qv::shell::AppEventEmitter events(app);
    LiveTranslationPort& translation = *services.translation;
    StreamingRecognitionPort& streaming_port = *services.streaming;

    // 7-9. Translation's listen mode, the settings, the capture selection.
    translation.set_listen_mode(listen_mode);
    const TranslationSettings s1 = translation.load_settings();
    const StreamingCaptureSetup streaming_setup =
        streaming_port.configure_capture(s1.live_asr_engine, s1.voxtral_delay_ms, listen_mode);
    const bool streaming = streaming_setup.enabled;

    // 10-11. The recognition engine.
    auto resolved_engine = resolve_recognition_engine(services, events, s1, streaming, check);
    if (!resolved_engine) return qv::unexpected(resolved_engine.error());
    std::optional<transcription::TranscriptionEngine> engine = std::move(*resolved_engine);

    // 12. What transcribes the session.
    auto snapshot =
        prepared_transcription_snapshot(engine, listen_mode, streaming, streaming_port.model_id());
    if (!snapshot) return qv::unexpected(snapshot.error());
    const ActiveTranscription active = *snapshot;
    if (auto c = check(); !c) return c;

    // 14. The UI learns that the start is under way.
    (void)events.emit("recording-starting", qv::Json{{"message", "Recording initialization started"}});

    // 15-20.
    auto resolved = resolve_and_prepare_devices(services, events, request, with_devices, listen_mode, source,
                                                epoch, check);
    if (!resolved) return qv::unexpected(resolved.error());
    const std::optional<devices::AudioDevice>& microphone = resolved->microphone;
    const std::optional<devices::AudioDevice>& system = resolved->system;

    // 21-24.
    auto [manager, saver, auto_save] =
        build_recording_manager(app, services, request, with_devices, streaming_setup, resolved->preferences);

    // 25-28. Settings that may have changed meanwhile, original-audio routing, speaker identification.
    const TranslationSettings s2 = translation.load_settings();
    if (streaming)
        if (auto same = validate_prepared_settings(s1, s2); !same) return same;
    if (auto routed = translation.configure_original_audio(s2); !routed) {
        // The meeting records all the same, with the untranslated voices left where they are.
        qv::log::warn(LOG_TARGET, "Recording without original voices: {}", routed.error());
        TranslationSettings unrouted = s2;
        unrouted.original_audio_when_disabled = false;
        (void)translation.configure_original_audio(unrouted);
        tell_translation_notice(events, routed.error(),
                                fmt::format("{} {}", ORIGINAL_VOICES_OFF_FOR_MEETING, routed.error()));
    }
    diarization::SPEAKER_ID_V2_ENABLED.store(s2.speaker_id_v2_enabled);
    if (auto c = check(); !c) return c;

    // 29. Streams, pipeline and saver (which creates the meeting folder).
    auto speech = manager->start_recording(microphone, system, auto_save);
    if (!speech) return qv::unexpected(map_recording_start_error(app, services, speech.error()));
    if (saver->storage_init_failed()) {
        // Recording on without a folder would only tell the user at the stop that nothing was saved.
        manager->cleanup_without_save();
        services.tray->update_tray_menu();
        return qv::unexpected(
            fmt::format("Failed to start recording: the meeting folder could not be created: {}",
                        saver->storage_init_error().value_or("unknown error")));
    }

    // 30-31. The commit.
    const std::string session_id = new_session_id();
    if (auto committed = commit_recording_start(epoch, manager, session_id, active); !committed) {
        committed.error().manager->cleanup_without_save();
        return qv::unexpected(committed.error().message);
    }

    if (!finish_started_session(app, services, events,
                                CommittedSession{manager, saver, session_id, active, engine, streaming_setup,
                                                 request, listen_mode, with_devices},
                                std::move(*speech)))
        return {};

    // 39-41.
    services.tray->update_tray_menu();
    guard = EngineLifecycleGuard();
    qv::log::info(LOG_TARGET, "{}",
                  with_devices ? "✅ Recording started with custom devices using async-first approach"
                               : "✅ Recording started successfully with async-first approach");
    return {};
}

qv::expected<void, std::string> start_recording_with_devices_and_meeting(shell::App& app,
                                                                         SessionServices& services,
                                                                         StartRequest request) {
    return run_recording_start(app, services, StartVariant::WithDevices, std::move(request));
}

qv::expected<void, std::string> start_recording_with_meeting_name(shell::App& app, SessionServices& services,
                                                                  std::optional<std::string> meeting_name) {
    StartRequest request;
    request.meeting_name = std::move(meeting_name);
    return run_recording_start(app, services, StartVariant::WithMeetingName, std::move(request));
}

}  // namespace qv::audio::recording_commands
