#pragma once
// RecordingManager: the owner of one recording's capture side: its state, streams, pipeline, the
// saver's side of the mix and the device monitor. start_recording opens the devices one at a time
// through the stream-open gate (each within its limit), stop_streams_and_force_flush ends capture
// and lets the pipeline hand over everything it still holds, cleanup_without_save undoes a start.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/audio_stream.hpp"
#include "audio/devices/audio_device.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/pipeline/audio_pipeline.hpp"
#include "audio/recording_state.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::audio {

namespace recording {
class RecordingSaver;
}

// The recording saver as the manager drives it.
class RecordingSaverPort {
public:
    virtual ~RecordingSaverPort() = default;
    // Takes the 48 kHz mixed windows until the channel closes.
    virtual void start_accumulation(bool auto_save, AudioSender mixed_audio) = 0;
    virtual void set_device_info(std::optional<std::string> microphone,
                                 std::optional<std::string> system_audio) = 0;
    // The meeting folder's saver behind the port, for the final save; null when the port keeps no
    // files (the mix only feeds something else).
    virtual std::shared_ptr<recording::RecordingSaver> recording_saver() const { return nullptr; }
};
// The recording storage's saver behind the port: a forwarding task hands each mixed window's samples
// to the saver's channel and closes it when the pipeline closes the mix.
std::shared_ptr<RecordingSaverPort> saver_port(std::shared_ptr<recording::RecordingSaver> saver);

struct RecordingStartError {
    enum class Kind { Audio, SpeechRuntime };
    Kind kind = Kind::Audio;
    std::string message;
};

struct RecordingManagerOptions {
    capture::StreamDeps streams;
    pipeline::PipelineNeighbours pipeline;
    std::shared_ptr<RecordingSaverPort> saver;  // none: the mix is discarded
    bool device_monitor = true;
    devices::MonitorIntervals monitor_intervals;
    std::chrono::milliseconds open_limit{10'000};
    std::chrono::milliseconds settle_wait{50};
};

class RecordingManager {
public:
    explicit RecordingManager(RecordingManagerOptions options);
    ~RecordingManager();  // resets the state first, then releases the rest in declaration order
    RecordingManager(const RecordingManager&) = delete;
    RecordingManager& operator=(const RecordingManager&) = delete;

    // The receiving end of the speech segments for transcription.
    qv::expected<AudioSender, RecordingStartError> start_recording(
        std::optional<devices::AudioDevice> microphone, std::optional<devices::AudioDevice> system,
        bool auto_save);
    void stop_streams_and_force_flush();
    // The final save of the meeting folder, once the pipeline has ended. `duration`: the active
    // recording time as it stood before the streams stopped. Success also when there is nothing to
    // save (no saver, or audio saving off); the error carries the saver's text. `retain_checkpoints`
    // keeps the checkpoints beside the final audio.
    qv::expected<void, std::string> save_recording_only(qv::shell::EventEmitter& events,
                                                        std::optional<double> duration,
                                                        bool retain_checkpoints = false);
    // The meeting folder's saver, or null.
    std::shared_ptr<recording::RecordingSaver> recording_saver() const {
        return saver_ ? saver_->recording_saver() : nullptr;
    }
    void cleanup_without_save();
    void set_mic_stream_after_swap(std::unique_ptr<capture::AudioStream> stream, SharedDevice microphone,
                                   std::optional<std::string> default_output);

    const std::shared_ptr<RecordingState>& state() const { return state_; }
    capture::AudioStreamManager& stream_manager() { return *stream_manager_; }
    // What this recording's streams are opened through (a swapped-in microphone uses it too).
    const capture::StreamDeps& stream_deps() const { return options_.streams; }
    std::optional<devices::AudioDeviceMonitor::EventChannel>& device_events() { return device_events_; }

private:
    qv::expected<std::unique_ptr<capture::AudioStream>, std::string> open_bounded(const SharedDevice& device,
                                                                                  DeviceType source);

    RecordingManagerOptions options_;
    std::shared_ptr<RecordingState> state_;
    std::unique_ptr<capture::AudioStreamManager> stream_manager_;
    std::unique_ptr<pipeline::AudioPipelineManager> pipeline_manager_;
    std::shared_ptr<RecordingSaverPort> saver_;
    std::unique_ptr<devices::AudioDeviceMonitor> device_monitor_;
    std::optional<devices::AudioDeviceMonitor::EventChannel> device_events_;
};

}  // namespace qv::audio
