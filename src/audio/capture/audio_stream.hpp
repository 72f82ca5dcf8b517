#pragma once
// AudioStream: one open capture stream of a recording's source. The microphone always opens on the
// audio device layer; system audio opens on the process tap (the CoreAudio backend, which excludes
// this program's own playback) or, with the ScreenCaptureKit backend, as a device-layer stream on the
// chosen output device's monitor. Every sample goes to the source's capture stage.
//
// AudioStreamManager holds a recording's microphone and system streams and stops them.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/audio_capture.hpp"
#include "audio/capture/core_audio.hpp"
#include "audio/recording_state.hpp"
#include "platform/audio_host.hpp"
#include "rt/executor.hpp"
#include "util/expected.hpp"

namespace qv::audio::capture {

inline constexpr std::size_t TAP_BLOCK = 1024;

// What streams are opened through.
struct StreamDeps {
    std::shared_ptr<platform::AudioHost> host;
    TapOpener tap;      // none: the PulseAudio tap
    pid_t own_pid = 0;  // 0: this process
    std::shared_ptr<OriginalAudioRoute> route;
};

class AudioStream {
public:
    static qv::expected<std::unique_ptr<AudioStream>, std::string> create(
        SharedDevice device, std::shared_ptr<RecordingState> state, DeviceType source,
        std::optional<AudioSender> sender, const StreamDeps& deps);
    ~AudioStream();
    void stop();

    const SharedDevice& device() const { return device_; }
    bool uses_tap() const { return tap_task_ != nullptr; }

private:
    AudioStream() = default;
    struct TapTask;

    SharedDevice device_;
    std::unique_ptr<platform::InputStream> input_;
    std::shared_ptr<TapTask> tap_task_;
    bool stopped_ = false;
};

class AudioStreamManager {
public:
    ~AudioStreamManager() { stop_streams(); }
    void stop_streams();
    // Replaces the microphone stream; the one in the slot is closed without a stop.
    void set_mic_stream(std::unique_ptr<AudioStream> stream) { mic_ = std::move(stream); }
    void set_system_stream(std::unique_ptr<AudioStream> stream) { system_ = std::move(stream); }
    std::unique_ptr<AudioStream> take_mic_stream() { return std::move(mic_); }
    bool has_mic() const { return mic_ != nullptr; }
    bool has_system() const { return system_ != nullptr; }

private:
    std::unique_ptr<AudioStream> mic_;
    std::unique_ptr<AudioStream> system_;
};

}  // namespace qv::audio::capture
