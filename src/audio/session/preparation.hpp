#pragma once
// The routines the recording start runs before it opens any device: the listen-mode source, the
// choice of microphone and system-audio device with fallback to the system defaults, the refusal of
// a microphone that would capture the program's own translated voice, the bounded audio preparation
// and the snapshot of the prepared recognition engine.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/devices/audio_device.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/transcription/transcription_engine.hpp"
#include "platform/audio_host.hpp"
#include "platform/build_os.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::audio::recording_commands {

enum class ListenAudioSource { Microphone, System, Both };
const char* debug_name(ListenAudioSource s);
// Absent means the microphone; otherwise exactly "microphone", "system" or "both".
qv::expected<ListenAudioSource, std::string> parse_listen_audio_source(
    const std::optional<std::string>& text);

// The requested microphone when it is a connected input, else the default input (announced with
// "mic-device-switched" when a name was requested), else none ("mic-unavailable").
std::optional<devices::AudioDevice> resolve_mic_or_default(platform::AudioHost& host,
                                                           qv::shell::EventEmitter& events,
                                                           const std::optional<std::string>& requested);
// The requested system-audio device as given, else the default output, else none.
std::optional<devices::AudioDevice> resolve_system_or_default(platform::AudioHost& host,
                                                              const std::optional<std::string>& requested);

qv::expected<void, std::string> refuse_capture_of_own_voice(
    LiveTranslationPort& translation, qv::shell::EventEmitter& events,
    const std::optional<devices::AudioDevice>& microphone);

// At most one preparation job runs in the process; the job owns the permit until it ends, even
// after the start that launched it gave up on it.
class PreparationGate : public std::enable_shared_from_this<PreparationGate> {
public:
    struct Permit {
        explicit Permit(std::shared_ptr<PreparationGate> g) : gate(std::move(g)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();
        std::shared_ptr<PreparationGate> gate;
    };
    static std::shared_ptr<PreparationGate> create() {
        return std::shared_ptr<PreparationGate>(new PreparationGate);
    }
    std::shared_ptr<Permit> try_take();

private:
    PreparationGate() = default;
    std::mutex mu_;  // guards held_
    bool held_ = false;
};
// The process-wide gate, created on first use.
std::shared_ptr<PreparationGate> audio_preparation_gate();

inline constexpr const char* PREPARATION_BUSY_MESSAGE = platform::macos_or_linux(
    "Still waiting for the macOS audio service to release a previous request. Restart your Mac if this "
    "persists, then reopen Quorvantelix.",
    "Still waiting for the sound server (PulseAudio) to release a previous request. Restart the sound server "
    "or log out and back in if this persists, then reopen Quorvantelix.");
// The preparation did not answer within its limit.
std::string audio_service_timeout_message(long long seconds);

// The real preparation job: wake a Bluetooth default output, then check microphone access.
qv::expected<void, std::string> preparation_job(platform::AudioHost& host,
                                                const devices::AudioDevice& microphone, std::uint64_t epoch);

// Runs `job` on the blocking pool under the gate and waits for it at most `limit`, checking the
// cancel epoch every tick. The job is never interrupted.
qv::expected<void, std::string> run_audio_preparation(const devices::AudioDevice& microphone,
                                                      std::uint64_t epoch, const PreparationOptions& options,
                                                      std::shared_ptr<platform::AudioHost> host,
                                                      std::shared_ptr<PreparationGate> gate);
// No microphone: nothing to prepare.
qv::expected<void, std::string> prepare_audio_for_recording(
    const std::optional<devices::AudioDevice>& microphone, std::uint64_t epoch,
    const PreparationOptions& options, std::shared_ptr<platform::AudioHost> host);

qv::expected<ActiveTranscription, std::string> prepared_transcription_snapshot(
    const std::optional<transcription::TranscriptionEngine>& engine, bool listen_mode, bool streaming,
    const std::string& streaming_model_id);

}  // namespace qv::audio::recording_commands
