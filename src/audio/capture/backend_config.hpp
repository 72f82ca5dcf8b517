#pragma once
// The process-wide choice of how the computer's own audio is captured: through the process tap
// (CoreAudio, the default) or through an input stream on the chosen output device (ScreenCaptureKit).
// Streams opened after a change use the new value; open streams are not touched.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/build_os.hpp"

namespace qv::audio::capture {

enum class AudioCaptureBackend { ScreenCaptureKit, CoreAudio };

std::string_view to_string(AudioCaptureBackend b);
// Lower-cases first: "coreaudio" / "core_audio" and "screencapturekit"; anything else is none.
std::optional<AudioCaptureBackend> backend_from_string(std::string_view text);

// Whether this build can capture with the backend. Linux has only the tap (PulseAudio monitor
// streams), offered under the id "coreaudio" that stored preferences already hold.
constexpr bool backend_available(AudioCaptureBackend b) {
    return platform::macos_or_linux(true, b == AudioCaptureBackend::CoreAudio);
}

class BackendConfig {
public:
    AudioCaptureBackend get() const;
    void set(AudioCaptureBackend backend);

private:
    mutable std::shared_mutex lock_;
    AudioCaptureBackend backend_ = AudioCaptureBackend::CoreAudio;  // guarded by lock_
};

BackendConfig& backend_config();  // BACKEND_CONFIG
void set_current_backend(AudioCaptureBackend backend);
AudioCaptureBackend get_current_backend();

// The tap's capture permission: logs where it is asked for and always reports it granted (the audio
// server asks nothing; a permission prompt, where there is one, comes when the tap first opens).
bool check_screen_recording_permission();

}  // namespace qv::audio::capture
