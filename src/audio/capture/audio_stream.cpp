/*
 * Opens a source through one of two paths and closes it again. The tap path runs a polling task
 * that pulls samples and pushes them into the capture stage; the device-layer path resolves the
 * device by name and lets the input stream feed that stage. The backend is read once per opening,
 * so a later switch does not touch open streams. Closing the tap has a fixed order: raise the
 * abort flag, interrupt the wait, join the task, then release the stream.
 */
#include "audio/capture/audio_stream.hpp"

#include <unistd.h>

#include <thread>

#include "audio/capture/backend_config.hpp"
#include "audio/capture/stream_callbacks.hpp"
#include "audio/devices/device_helpers.hpp"
#include "util/log.hpp"

namespace qv::audio::capture {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::stream";
}

// The polling task of a tap stream: drains the ring into the capture stage in blocks of 1024.
struct AudioStream::TapTask {
    std::unique_ptr<CoreAudioStream> stream;
    std::shared_ptr<AudioCapture> capture;
    std::string device_name;
    // Raised by the closing thread and read by the polling task, hence atomic.
    std::atomic<bool> abort{false};
    rt::JoinHandle handle;

    void run() {
        qv::log::info(TARGET, "✅ Stream: Core Audio processing task started for {}", device_name);
        std::vector<float> buffer;
        buffer.reserve(TAP_BLOCK);
        float tmp[TAP_BLOCK];
        while (!abort) {
            // Asks only for what the block still lacks, so the buffer cannot grow past TAP_BLOCK:
            // with 700 samples held, at most 324 are requested. The 100 ms limit brings the loop
            // back to the abort check even when the tap is silent.
            const std::size_t n =
                stream->next(tmp, TAP_BLOCK - buffer.size(), std::chrono::milliseconds(100));
            if (abort) return;  // an aborted task drops what it holds
            buffer.insert(buffer.end(), tmp, tmp + n);
            if (buffer.size() == TAP_BLOCK) {
                // The buffer is lent for the call and then cleared, which keeps its reserved
                // memory for the next block.
                capture->process_audio_data(buffer);
                buffer.clear();
            }
            // The end is tested only after an empty read, so samples still waiting when the tap
            // ends are drained first.
            if (n == 0 && stream->ended()) break;
        }
        // When the tap ends by itself, the last short block is still delivered.
        if (!buffer.empty()) capture->process_audio_data(buffer);
        qv::log::info(TARGET, "⚠️ Stream: Core Audio processing task ended for {}", device_name);
    }
};

// On failure the error text is returned and whatever was opened so far is released by its owners.
// On success the stream is already running, so chunks may arrive before the caller holds the
// result.
qv::expected<std::unique_ptr<AudioStream>, std::string> AudioStream::create(
    SharedDevice device, std::shared_ptr<RecordingState> state, DeviceType source,
    std::optional<AudioSender> sender, const StreamDeps& deps) {
    const AudioCaptureBackend backend = get_current_backend();
    const std::string name = device ? device->name : "";
    qv::log::info(TARGET, "🎵 Stream: Creating audio stream for device: {} with backend: {}, device_type: {}",
                  name, to_string(backend), to_string(source));
    // Cleared before anything is opened, because the state may still carry the value of an earlier
    // stream. Only a successfully opened tap sets it again, so monitor recordings and failed
    // openings leave it false.
    if (source == DeviceType::System) state->set_own_audio_excluded(false);
    const bool is_system = source == DeviceType::System;
    const bool core = backend == AudioCaptureBackend::CoreAudio;
    const bool use_core_audio = is_system && core;
    qv::log::info(TARGET,
                  "🎵 Stream: use_core_audio = {}, device_type == System: {}, backend == CoreAudio: {}",
                  use_core_audio, is_system, core);

    std::unique_ptr<AudioStream> s(new AudioStream());
    s->device_ = device;
    if (use_core_audio) {
        qv::log::info(TARGET, "🔊 Stream: Using Core Audio backend for system audio");
        qv::log::info(TARGET, "🔊 Stream: Creating Core Audio stream for device: {}", name);
        qv::log::info(TARGET, "🔊 Stream: Calling CoreAudioCapture::new()...");
        auto capture_impl = CoreAudioCapture::create(deps.tap ? deps.tap : pulse_tap_opener(),
                                                     deps.own_pid ? deps.own_pid : ::getpid());
        if (!capture_impl) {
            qv::log::error(TARGET, "❌ Stream: CoreAudioCapture::new() failed: {}", capture_impl.error());
            return qv::unexpected("Failed to create Core Audio capture: " + capture_impl.error());
        }
        qv::log::info(TARGET, "✅ Stream: CoreAudioCapture created, calling stream()...");
        auto stream = std::move(*capture_impl).stream();
        if (!stream) {
            qv::log::error(TARGET, "❌ Stream: capture_impl.stream() failed: {}", stream.error());
            return qv::unexpected("Failed to create Core Audio stream: " + stream.error());
        }
        // Read now, because the stream is moved into the task below.
        const std::uint32_t rate = (*stream)->sample_rate();
        // Set before the task starts, so the first chunk already carries the right flag.
        state->set_own_audio_excluded(true);
        qv::log::info(TARGET, "✅ Stream: Core Audio stream created with sample rate: {} Hz", rate);
        auto task = std::make_shared<TapTask>();
        task->stream = std::move(*stream);
        // The channel count 1 makes the capture stage take tap samples as mono without folding.
        // The host may be null on this path.
        task->capture = AudioCapture::create(device, state, rate, 1, source, std::move(sender),
                                             deps.host.get(), deps.route);
        task->device_name = name;
        qv::log::info(TARGET, "🔊 Stream: Spawning Core Audio processing task...");
        // The closure holds its own reference to the task, so the task object stays alive while
        // run() is using it.
        task->handle = rt::spawn("core-audio-poll", [task] { task->run(); });
        s->tap_task_ = std::move(task);
        qv::log::info(TARGET, "✅ Stream: Core Audio stream fully initialized for device: {}", name);
        return s;
    }

    const bool screen = backend == AudioCaptureBackend::ScreenCaptureKit;
    qv::log::info(TARGET, "🎤 Stream: Using {} backend for device: {}",
                  screen && is_system ? "ScreenCaptureKit" : "default audio device layer", name);
    qv::log::info(TARGET, "🎤 Stream: Creating device-layer stream for device: {}", name);
    // Only the device-layer path needs the host, so a tap stream can be opened without one.
    if (!deps.host) return qv::unexpected(std::string("No audio device layer"));
    // The empty error only gives the variable a value to start with; both branches below either
    // replace it or return.
    qv::expected<devices::DeviceWithConfig, std::string> resolved = qv::unexpected(std::string());
    // The choice follows the kind of the device, not the source. A null device goes to the input
    // branch with an empty name.
    if (device && device->device_type == devices::DeviceType::Output) {
        auto known = devices::playback_output_devices(*deps.host);
        if (!known) return qv::unexpected(known.error());
        resolved = devices::configure_named_output_device(*deps.host, name, *known);
        // A playback device is recorded through its monitor.
        if (resolved && !resolved->device.is_input) {
            // PulseAudio names a sink's monitor after the sink, so "speakers" is recorded from
            // "speakers.monitor". An entry that is already an input skips this and does not get
            // the suffix.
            resolved->device.id += ".monitor";
            resolved->device.is_input = true;
            resolved->device.is_monitor = true;
        }
    } else {
        auto known = devices::configure_macos_audio(*deps.host);
        if (!known) return qv::unexpected(known.error());
        resolved = devices::configure_named_input_device(*deps.host, name, *known);
    }
    if (!resolved) return qv::unexpected(resolved.error());
    const auto& cfg = resolved->config;
    qv::log::info(TARGET, "Audio config - Sample rate: {}, Channels: {}, Format: {}", cfg.sample_rate,
                  cfg.channels,
                  cfg.format_name.empty() ? std::string(platform::to_string(cfg.format)) : cfg.format_name);
    // Uses the rate and channel count of the resolved configuration, since these describe the
    // buffers that will arrive.
    auto capture = AudioCapture::create(device, state, cfg.sample_rate, cfg.channels, source,
                                        std::move(sender), deps.host.get(), deps.route);
    auto input = build_input_stream(*deps.host, resolved->device, cfg, capture);
    if (!input) return qv::unexpected(input.error());
    // Started last, when the capture stage is already attached. If this fails, the stream is
    // destroyed on return.
    if (auto r = (*input)->play(); !r) return qv::unexpected(r.error());
    qv::log::info(TARGET, "✅ Stream: device-layer stream started for device: {}", name);
    s->input_ = std::move(*input);
    return s;
}

AudioStream::~AudioStream() {
    if (!stopped_) {
        // Dropping without stop closes the stream the same way, without the logs.
        if (tap_task_) {
            // The flag goes up before the interrupt, so a woken task sees it and leaves. The join
            // must finish before the members go away, because the task still uses the stream until
            // then.
            tap_task_->abort = true;
            tap_task_->stream->interrupt();
            tap_task_->handle.join();
        }
        input_.reset();
    }
}

// Safe to repeat: later calls return at once. The flag is a plain bool, so calls must not overlap.
void AudioStream::stop() {
    if (stopped_) return;
    // Set first, which also tells the destructor that there is nothing left to close.
    stopped_ = true;
    const std::string name = device_ ? device_->name : "";
    qv::log::info(TARGET, "Stopping audio stream for device: {}", name);
    if (tap_task_) {
        qv::log::info(TARGET, "Aborting Core Audio task...");
        // In the opposite order the task could wake, find the flag still down and start another
        // wait of up to 100 ms.
        tap_task_->abort = true;
        tap_task_->stream->interrupt();
        tap_task_->handle.join();  // the task drops its unfinished block
        tap_task_.reset();         // drops the stream, which ends the tap
        qv::log::info(TARGET, "Core Audio task aborted");
    }
    if (input_) {
        // A failed pause is only logged; the stream is dropped either way.
        if (auto r = input_->pause(); !r)
            qv::log::warn(TARGET, "Failed to pause stream before drop: {}", r.error());
        qv::log::info(TARGET, "Stream paused, now dropping to release callbacks");
        input_.reset();
    }
    device_.reset();
    qv::log::info(TARGET, "Audio stream stopped and device reference dropped");
}

// Closes the microphone first, then system audio, each completely before the next. Empty slots are
// skipped, so the destructor can call this again after an explicit stop. A microphone stream
// handed out by take_mic_stream is no longer covered.
void AudioStreamManager::stop_streams() {
    qv::log::info(TARGET, "Stopping all audio streams");
    if (mic_) {
        mic_->stop();
        mic_.reset();
    }
    if (system_) {
        system_->stop();
        system_.reset();
    }
    qv::log::info(TARGET, "All audio streams stopped successfully");
}

}  // namespace qv::audio::capture
