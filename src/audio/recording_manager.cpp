/*
 * Runs the capture side of a recording from start to final save. Starting marks the shared state
 * as recording, brings up the pipeline, connects the saver to the mixed audio and only then opens
 * the device streams, so the consumers are in place before audio arrives. Stopping goes the other
 * way: streams end first, then the pipeline is flushed, and the save is a separate later call. The
 * state object is shared with the streams and the pipeline, which is why it is cleaned up only
 * after both have stopped.
 */
#include "audio/recording_manager.hpp"

#include <thread>

#include "audio/capture/backend_config.hpp"
#include "audio/capture/stream_open.hpp"
#include "audio/devices/device_kind.hpp"
#include "audio/recording/recording_saver.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::recording_manager";
}

RecordingManager::RecordingManager(RecordingManagerOptions options)
    : options_(std::move(options)),
      state_(RecordingState::create()),
      stream_manager_(std::make_unique<capture::AudioStreamManager>()),
      pipeline_manager_(std::make_unique<pipeline::AudioPipelineManager>()),
      saver_(options_.saver) {
    // Without a host there is nothing to watch devices through, so the monitor stays null; the
    // later uses of it check for that.
    if (options_.device_monitor && options_.streams.host) {
        auto [monitor, events] =
            devices::AudioDeviceMonitor::create(options_.streams.host, options_.monitor_intervals);
        // The event channel is kept beside the monitor, for the caller to reach through
        // device_events().
        device_monitor_ = std::move(monitor);
        device_events_ = std::move(events);
    }
}

RecordingManager::~RecordingManager() {
    // The explicit resets below set the release order. Left to the language, members would go in
    // reverse order of declaration, with the event channel and monitor first and the streams and
    // state near the end.
    state_->cleanup();
    stream_manager_.reset();
    pipeline_manager_.reset();
    saver_.reset();
    device_monitor_.reset();
    device_events_.reset();
    state_.reset();
}

qv::expected<std::unique_ptr<capture::AudioStream>, std::string> RecordingManager::open_bounded(
    const SharedDevice& device, DeviceType source) {
    // The opening job gets its own copies of the state and stream dependencies and does not
    // capture `this`, so it relies on nothing that ends with the manager.
    auto state = state_;
    auto deps = options_.streams;
    return capture::open_bounded<std::unique_ptr<capture::AudioStream>>(
        device->name,
        [device, state, source, deps]() {
            return capture::AudioStream::create(device, state, source, std::nullopt, deps);
        },
        options_.open_limit);
}

// Only the speech channel is returned; the mixed one stays between pipeline and saver. A
// microphone that was asked for must open, while a system device may fail as long as one stream is
// active. After an error with Kind::Audio the state is still recording and the pipeline still
// started, so the caller has to run cleanup_without_save.
qv::expected<AudioSender, RecordingStartError> RecordingManager::start_recording(
    std::optional<devices::AudioDevice> microphone, std::optional<devices::AudioDevice> system,
    bool auto_save) {
    using Kind = RecordingStartError::Kind;
    qv::log::info(TARGET, "Starting recording manager (auto_save: {})", auto_save);
    auto speech = AudioSender::unbounded();
    auto mixed = AudioSender::unbounded();
    state_->start_recording();

    platform::AudioHost* host = options_.streams.host.get();
    auto describe = [&](const std::optional<devices::AudioDevice>& d, const char* absent) {
        // An absent device still gets a description, with a placeholder name and an unknown kind,
        // because the pipeline takes both descriptions in either case.
        if (!d) return pipeline::DeviceDescription{absent, devices::InputDeviceKind::Unknown};
        return pipeline::DeviceDescription{d->name,
                                           devices::detect_input_device_kind(host, d->name, 512, 48000)};
    };
    const auto mic_desc = describe(microphone, "No Microphone");
    const auto sys_desc = describe(system, "No System Audio");

    if (auto r =
            pipeline_manager_->start(state_, speech, 48000, mixed, mic_desc, sys_desc, options_.pipeline);
        !r) {
        // Neither the saver nor any stream has been touched yet, so ending the recording state is
        // the only step to take back here.
        state_->stop_recording();
        return qv::unexpected(RecordingStartError{Kind::SpeechRuntime, r.error()});
    }
    if (saver_) {
        // Comes after the pipeline has started, so a failed pipeline start never sets the saver
        // accumulating, and before the streams, so the first mixed windows have a receiver.
        saver_->start_accumulation(auto_save, mixed);
        saver_->set_device_info(microphone ? std::optional(microphone->name) : std::nullopt,
                                system ? std::optional(system->name) : std::nullopt);
    } else {
        // With no saver nobody would take the mixed windows, so the channel is closed here.
        mixed.close();
    }
    // Gives the pipeline and saver a moment to get going before the first device opens; 50 ms
    // unless the options say otherwise.
    std::this_thread::sleep_for(options_.settle_wait);

    const auto backend = capture::get_current_backend();
    qv::log::info(TARGET, "🎙️ Starting audio streams with backend: {}", capture::to_string(backend));
    if (!microphone) {
        qv::log::info(TARGET, "ℹ️ No microphone device specified, skipping microphone stream");
    } else {
        qv::log::info(TARGET, "🎤 Creating microphone stream: {} (always on the audio device layer)",
                      microphone->name);
        // One immutable copy of the device is shared by the stream and the state, independent of
        // the caller's argument.
        auto device = std::make_shared<const devices::AudioDevice>(*microphone);
        auto stream = open_bounded(device, DeviceType::Microphone);
        if (!stream) {
            qv::log::error(TARGET, "❌ Failed to create microphone stream: {}", stream.error());
            return qv::unexpected(RecordingStartError{Kind::Audio, stream.error()});
        }
        // The state learns of the device only once its stream is open, so a failed open never
        // leaves it recorded there.
        state_->set_microphone_device(device);
        stream_manager_->set_mic_stream(std::move(*stream));
        qv::log::info(TARGET, "✅ Microphone stream created successfully");
    }
    if (!system) {
        qv::log::info(TARGET, "ℹ️ No system device specified, skipping system audio stream");
    } else {
        qv::log::info(TARGET, "🔊 Creating system audio stream: {} (backend: {})", system->name,
                      capture::to_string(backend));
        auto device = std::make_shared<const devices::AudioDevice>(*system);
        auto stream = open_bounded(device, DeviceType::System);
        if (!stream) {
            // Only a warning, as the microphone alone can carry the recording; the count below
            // decides whether anything is left to record.
            qv::log::warn(TARGET, "⚠️ Failed to create system audio stream: {}", stream.error());
        } else {
            state_->set_system_device(device);
            stream_manager_->set_system_stream(std::move(*stream));
            qv::log::info(TARGET, "✅ System audio stream created with {} backend",
                          capture::to_string(backend));
        }
    }
    // For example, an open microphone with a failed system stream gives 1 and goes on, while no
    // microphone and a failed system stream gives 0 and ends in an error.
    const int active = (stream_manager_->has_mic() ? 1 : 0) + (stream_manager_->has_system() ? 1 : 0);
    if (active == 0)
        return qv::unexpected(RecordingStartError{Kind::Audio, "No audio streams could be created"});

    // Comes after the last error return, so a failed start leaves no monitor running. A monitor
    // that cannot start does not fail the recording.
    if (device_monitor_) {
        if (auto r = device_monitor_->start_monitoring(microphone, system); !r) {
            qv::log::warn(TARGET, "Failed to start device monitoring: {}", r.error());
        } else {
            qv::log::info(TARGET, "✅ Device monitoring started");
        }
    }
    qv::log::info(TARGET, "Recording manager started successfully with {} active streams", active);
    return speech;
}

void RecordingManager::stop_streams_and_force_flush() {
    qv::log::info(TARGET, "🚀 Stopping recording streams with IMMEDIATE pipeline flush");
    if (device_monitor_) {
        qv::log::info(TARGET, "Stopping device monitor first...");
        // Stopped ahead of the streams, so the monitor is no longer watching while they are taken
        // down.
        device_monitor_->stop();
    }
    state_->stop_recording();
    stream_manager_->stop_streams();
    qv::log::info(TARGET, "💨 Forcing pipeline to flush accumulated audio immediately");
    // Must follow the stop of the streams, so that the flush covers the last audio they delivered.
    pipeline_manager_->force_flush_and_stop();
    // Has to wait until the flush is done, because the pipeline was started with this same state
    // object.
    state_->cleanup();
    qv::log::info(TARGET, "✅ Recording streams stopped with immediate flush completed");
}

qv::expected<void, std::string> RecordingManager::save_recording_only(qv::shell::EventEmitter& events,
                                                                      std::optional<double> duration,
                                                                      bool retain_checkpoints) {
    qv::log::debug(TARGET, "Saving recording with transcript chunks");
    qv::log::info(TARGET, "Recording duration from state: {}s", qv::text::debug(duration));
    auto saver = recording_saver();
    // The starting value is a success without a path, so having no saver ends like a save with
    // nothing to write. The three outcomes are an error, a path, and success without a path.
    qv::expected<std::optional<std::string>, std::string> saved = std::optional<std::string>{};
    if (saver) saved = saver->stop_and_save(events, duration, retain_checkpoints);
    if (!saved) {
        qv::log::error(TARGET, "Failed to save recording: {}", saved.error());
        return qv::unexpected(saved.error());
    }
    if (*saved)
        qv::log::info(TARGET, "Recording saved successfully to: {}", **saved);
    else
        qv::log::debug(TARGET, "Recording not saved (auto-save disabled or no audio data)");
    qv::log::debug(TARGET, "Recording save operation completed");
    return {};
}

void RecordingManager::cleanup_without_save() {
    // The streams and pipeline are stopped only if a recording is under way, so calling this after
    // a normal stop just repeats the state cleanup. It uses the plain stop, not the forced flush
    // of a normal ending.
    if (state_->is_recording()) {
        qv::log::debug(TARGET, "Stopping recording without saving during cleanup");
        state_->stop_recording();
        stream_manager_->stop_streams();
        pipeline_manager_->stop();
    }
    state_->cleanup();
}

void RecordingManager::set_mic_stream_after_swap(std::unique_ptr<capture::AudioStream> stream,
                                                 SharedDevice microphone,
                                                 std::optional<std::string> default_output) {
    stream_manager_->set_mic_stream(std::move(stream));
    // The name is read here, before the last line moves the pointer away. A null microphone skips
    // the notice but is still stored in the state.
    if (device_monitor_ && microphone)
        device_monitor_->notify_mic_swapped(microphone->name, std::move(default_output));
    state_->set_microphone_device(std::move(microphone));
}

}  // namespace qv::audio
