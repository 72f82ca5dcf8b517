#pragma once
// The live translation session of a recording: final fragments become sentences, sentences become
// jobs on the lane of their direction, and each job (`translate_unit`) translates one sentence,
// checks its figures, emits "translation-result" and hands the text to spoken output.
//
// - One process-wide session (`SESSION`): the recording session id every job must still match, a
//   stopping flag, and the four latest sentences of each direction as translation context.
// - A job produces nothing once its session ended or changed, or once the speech epoch it was
//   queued under has moved (a cancellation of spoken output).
// - `finish_session` (the recording stop) flushes every pending sentence and waits up to a limit
//   (8 s) for both lanes; translations finishing meanwhile are emitted but not spoken.
// - Lock order: `SESSION` before `ASSEMBLER` and before the voice matcher's and spoken output's
//   locks. The model runs with no lock held.
//
// Everything the session reaches of spoken output and the original-audio route goes through one
// `Outputs` seam, and every model call through one `engine::Generator`; both are the program's own
// unless a test installs its own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/store.hpp"
#include "shell/event_emitter.hpp"
#include "translation/engine.hpp"
#include "translation/settings.hpp"
#include "translation/speech.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class App;
}

namespace qv::translation::events {

inline constexpr std::string_view TRANSLATION_RESULT_EVENT = "translation-result";
inline constexpr std::chrono::milliseconds FINAL_DRAIN_LIMIT{8'000};
inline constexpr double IDLE_FLUSH_SECONDS = 2.5;
inline constexpr std::size_t CONTEXT_SENTENCES = 4;
inline constexpr std::chrono::milliseconds TTS_TIMING_GATE{300};

inline constexpr std::string_view BACKLOG_FULL_MESSAGE =
    "Translation backlog is full. Speech omitted; the original transcript is preserved. / File de traduction "
    "pleine : voix omise, transcription conservée.";
// The first failed translation of a recording, once: what failed, in the model's own words.
inline constexpr std::string_view TRANSLATION_FAILED_MESSAGE =
    "Live translation is not working: {} Check the translation model in Settings › Models; the next "
    "sentences are translated as soon as it works. / La traduction en direct ne fonctionne pas : {} Vérifiez "
    "le modèle de traduction dans Réglages › Modèles ; les phrases suivantes seront traduites dès qu’il "
    "fonctionne.";
inline constexpr std::string_view DRAIN_TIMEOUT_MESSAGE =
    "Final translation did not finish within eight seconds. The original transcript is preserved.";
inline constexpr std::string_view NUMBERS_UNVERIFIED_MESSAGE =
    "Translation numbers could not be verified. Speech withheld; review the transcript. / Nombres non "
    "vérifiés : voix suspendue, consultez la transcription.";

// The application handle as translation uses it: the store files, the data directory, the events.
struct TranslationApp {
    std::shared_ptr<audio::recording::StoreFiles> stores;
    std::function<expected<std::filesystem::path, std::string>()> data_dir;
    std::shared_ptr<shell::EventEmitter> events;
};
TranslationApp app_context(shell::App& app);

// A prepared original-audio route change; dropping it unused abandons it.
class PreparedRoute {
public:
    virtual ~PreparedRoute() = default;
    virtual expected<void, std::string> commit() = 0;
};

// Spoken output (speech manager) and the original-audio route, as translation calls them.
class Outputs {
public:
    virtual ~Outputs() = default;
    virtual std::uint64_t speech_epoch();
    virtual void cancel_pending_speech();
    virtual void apply_spoken_setting(bool on);
    virtual void prewarm_voices(VoicePairs pairs);
    // The awaited voice warm-up: its outcome, or none when `limit` passed first (the warm-up is
    // then told to give up).
    virtual std::optional<expected<void, std::string>> warm_voices_ready(VoicePairs pairs,
                                                                         std::chrono::milliseconds limit);
    virtual void report_warning(std::shared_ptr<shell::EventEmitter> events, const std::string& message);
    virtual void install_emitter(std::shared_ptr<shell::EventEmitter> events);
    virtual bool speak(std::shared_ptr<shell::EventEmitter> events, const std::string& text,
                       const std::string& lang, const std::string& voice, const std::string& device,
                       UtteranceKind kind, std::uint64_t epoch, const std::optional<std::string>& trace_id);
    virtual bool is_outbound_tts_active(std::chrono::milliseconds window);
    virtual bool is_echo_of_tts(std::string_view text);

    virtual expected<void, std::string> route_begin_session(const std::string& session_id);
    virtual void route_end_session();
    virtual expected<void, std::string> route_set_listen_mode(bool listen);
    virtual expected<std::unique_ptr<PreparedRoute>, std::string> route_prepare(bool active,
                                                                                const std::string& outgoing,
                                                                                const std::string& listening);
    virtual void route_set_error_handler(std::function<void(const std::string&)> handler);
};

Outputs& outputs();
void use_outputs(std::shared_ptr<Outputs> outputs);  // none: the program's own
std::shared_ptr<engine::Generator> generator();
void use_generator(std::shared_ptr<engine::Generator> generator);  // none: the built-in call

struct TranslationJob {
    TranslationApp app;
    std::string recording_session_id;
    std::string source;
    std::string text;
    std::vector<std::uint64_t> segment_ids;
    std::uint64_t first_segment_id = 0;
    bool own_audio_excluded = false;
    std::uint64_t epoch = 0;
    std::optional<std::string> trace_id;
};

enum class FeedbackVerdict { Pass = 0, TimingGate = 1, Echo = 2 };

struct Direction {
    std::string source_lang;
    std::string target_lang;
    bool inbound = false;
};

void set_listen_mode(bool listen);
bool listen_mode();
void begin_session(const std::string& session_id);
// Spoken output the running recording goes without, per direction (cleared by begin_session); its
// translations are still shown.
void hold_spoken(bool outbound, bool inbound);
// The recording's start has told the user why translation cannot work: its failures are only logged.
void tell_failures_at_start(const std::string& session_id);
void end_session();
bool finish_session(const TranslationApp& app, const std::string& session_id,
                    std::chrono::milliseconds limit = FINAL_DRAIN_LIMIT);
void on_final_fragment(const TranslationApp& app, const std::string& session_id, std::uint64_t segment_id,
                       const std::string& text, const std::string& source, double time,
                       bool own_audio_excluded, const std::optional<std::string>& trace_id);
void flush_idle_fragments(const TranslationApp& app, const std::string& session_id, double now);
void flush_all_fragments(const TranslationApp& app, const std::string& session_id);
void observe_capture_speech(const std::string& source, double time);

// The context memory: up to four earlier sentences of the direction, then remembers `text`; none
// when the session is not `session_id`.
std::optional<std::vector<std::string>> snapshot_and_push(const std::string& session_id, bool inbound,
                                                          const std::string& text);

void translate_unit(const TranslationJob& job);
Direction resolve_direction_with_outputs(std::string_view source, const std::string& my_lang,
                                         const std::string& target_lang, const std::string& outbound_output,
                                         const std::string& inbound_output);
// The languages of one captured sentence; in listen mode every source is translated for the user.
Direction direction_for_capture(std::string_view source, const TranslationSettings& settings, bool listen);
FeedbackVerdict anti_feedback_verdict_for_capture(std::string_view source, std::string_view text,
                                                  bool spoken_possible, bool own_audio_excluded);

}  // namespace qv::translation::events
