#pragma once
// The spoken output manager: translated sentences become speech in two directions at once.
// Outbound speech (the user's own, translated) plays into the meeting; inbound speech (the others',
// translated) plays to the user. Each direction has its own queue, synthesis thread
// ("speech-synth-{n}") and playback thread ("speech-play-{n}").
//
// Everything pending is cancelled at once by raising the speech epoch; work that arrives too late is
// dropped; a growing backlog is spoken faster (catch-up); the user interface hears what happens
// through "spoken-translation-status". The capture side asks what was just said (echo filter and
// microphone gate) so the program does not translate its own voice back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"
#include "translation/epoch_ticket.hpp"
#include "translation/output_player.hpp"
#include "translation/speech_runtime.hpp"
#include "util/json.hpp"

namespace qv::shell {
class App;
class EventEmitter;
}  // namespace qv::shell

namespace qv::translation {

enum class UtteranceKind : std::size_t { Outbound = 0, Inbound = 1 };
std::string_view debug_name(UtteranceKind kind);

inline constexpr std::size_t SPEECH_QUEUE_ITEMS = 8;
inline constexpr std::size_t SPEECH_QUEUE_CHARS = 8000;
inline constexpr std::size_t RECENT_SPOKEN_TEXTS = 10;
inline constexpr std::size_t SHORT_ERROR_CHARS = 120;
inline constexpr std::string_view SPEECH_BEHIND =
    "Speech is behind: this new segment remains in the transcript but was not spoken.";

struct SpokenStatus {
    std::string state;  // "idle", "speaking", "error"
    std::uint64_t skipped = 0;
    std::optional<std::string> message;

    Json to_json() const;
};

// Written by the settings command and recording start; read by the synthesis threads.
extern std::atomic<bool> CATCH_UP_ENABLED;

// The first line of an error, at most 120 characters ("…" marks a cut); "playback failed" for none.
std::string short_error(std::string_view error);
// Lower case, no punctuation, single spaces.
std::string normalize_for_echo(std::string_view text);
// Milliseconds since the UNIX epoch (0 before it).
std::uint64_t epoch_ms();

class SpeechManager {
public:
    struct Options {
        // The long limits.
        std::chrono::milliseconds catch_up_skip{12'000};     // waited before synthesis, catch-up on
        std::chrono::milliseconds late_skip{13'000};         // waited before synthesis, catch-up off
        std::chrono::milliseconds stale_enqueue{13'000};     // waited before playback
        std::chrono::milliseconds stale_speech_end{14'000};  // since the speech ended, before playback
        std::chrono::milliseconds echo_window{8'000};
        SidecarLimits sidecar;
        OutputPlayer::Limits player;
        // The audio host the players open their streams on (none: the program's).
        std::shared_ptr<platform::AudioHost> host;
        // The wall clock of the echo list and the microphone gate.
        std::function<std::uint64_t()> wall_ms = epoch_ms;
    };

    SpeechManager();
    explicit SpeechManager(Options options);
    // The worker threads hold the shared state; a manager is meant to live as long as the process.
    ~SpeechManager();
    SpeechManager(const SpeechManager&) = delete;
    SpeechManager& operator=(const SpeechManager&) = delete;

    // Queues a translated sentence; false when it was not admitted (blank, old epoch, spoken output
    // off, or the direction's queue is full: the last is reported as "error").
    bool enqueue_translated_speech(const std::string& text, const std::string& lang, const std::string& voice,
                                   const std::string& output_device, UtteranceKind kind, std::uint64_t epoch,
                                   const std::optional<std::string>& trace_id);
    bool on_translated_segment_traced(std::shared_ptr<shell::EventEmitter> events, const std::string& text,
                                      const std::string& lang, const std::string& voice,
                                      const std::string& output_device, UtteranceKind kind,
                                      std::uint64_t epoch, const std::optional<std::string>& trace_id);

    // On: admissions are accepted and the workers run. Off: everything pending is cancelled, "idle"
    // is emitted, and the server this program started is killed and reaped before this returns.
    void apply_spoken_setting(bool on);
    void cancel_pending_speech();
    void prewarm_voices(VoicePairs pairs);
    void report_warning(std::shared_ptr<shell::EventEmitter> events, const std::string& message);
    // The first emitter installed stays for the life of the manager.
    void install_emitter(std::shared_ptr<shell::EventEmitter> events);

    bool is_outbound_tts_active(std::chrono::milliseconds window) const;
    bool is_echo_of_tts(std::string_view captured) const;

    std::uint64_t speech_epoch() const;
    std::shared_ptr<const EpochTicket::Counter> epoch_counter() const;
    SidecarSlot& sidecar();
    bool spoken_enabled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide manager, created on first use with `configure`'s options (else the defaults).
SpeechManager& speech_manager();
// Sets the options of the process-wide manager; false once it exists.
bool configure_speech_manager(SpeechManager::Options options);

// The process-wide manager's operations, as the rest of the program calls them.
bool on_translated_segment_traced(shell::App& app, const std::string& text, const std::string& lang,
                                  const std::string& voice, const std::string& output_device,
                                  UtteranceKind kind, std::uint64_t epoch,
                                  const std::optional<std::string>& trace_id);
bool enqueue_translated_speech(const std::string& text, const std::string& lang, const std::string& voice,
                               const std::string& output_device, UtteranceKind kind, std::uint64_t epoch,
                               const std::optional<std::string>& trace_id);
void apply_spoken_setting(bool on);
void cancel_pending_speech();
void prewarm_voices(VoicePairs pairs);
void report_warning(shell::App& app, const std::string& message);
void install_emitter(shell::App& app);
bool is_outbound_tts_active(std::chrono::milliseconds window);
bool is_echo_of_tts(std::string_view captured);
std::uint64_t speech_epoch();

}  // namespace qv::translation
