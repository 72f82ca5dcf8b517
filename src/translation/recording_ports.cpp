/*
 * Connects a recording's ports to live translation by forwarding calls to free functions of
 * events, engine, voice_match, readiness and commands. At a start, LiveTranslation loads and warms
 * the settings, then begin_translation_session hands them to the engines, opens the session and
 * reports what is missing. During the recording the two hook classes pass on speech activity,
 * pitch evidence and final fragments, and Sessions ends or drains the session at the stop. The
 * adapters hold little of their own: session state lives behind those free functions, so
 * separately created adapters act on the same session.
 */
#include "translation/recording_ports.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/transcription/engine_selection.hpp"
#include "translation/commands.hpp"
#include "translation/engine.hpp"
#include "translation/needs.hpp"
#include "translation/settings.hpp"
#include "translation/speech.hpp"
#include "translation/voice_match.hpp"
#include "util/log.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::translation {
namespace {

// Keeps its own TranslationApp because finish_session needs the app's emitter and passes the app
// on; end_session needs neither.
class Sessions final : public audio::recording_commands::TranslationSessions {
public:
    explicit Sessions(events::TranslationApp app) : app_(std::move(app)) {}
    void end_session() override { events::end_session(); }
    bool finish_session(const std::string& session_id, std::chrono::milliseconds limit) override {
        // Statuses emitted while stopping reach the page.
        events::outputs().install_emitter(app_.events);
        return events::finish_session(app_, session_id, limit);
    }

private:
    events::TranslationApp app_;
};

// Holds no state, which is why its factory takes no app: each call goes straight to the events
// functions.
class PipelineHooks final : public audio::pipeline::TranslationHooks {
public:
    bool listen_mode() const override { return events::listen_mode(); }
    bool is_outbound_tts_active(std::chrono::milliseconds window) const override {
        return events::outputs().is_outbound_tts_active(window);
    }
    void observe_capture_speech(const std::string& label, double timestamp) override {
        events::observe_capture_speech(label, timestamp);
    }
};

// The emitter argument of both fragment methods is left unnamed because app_ is passed on instead.
// The pitch methods use no app at all.
class TranscriptionHooks final : public audio::transcription::LiveTranslationHooks {
public:
    explicit TranscriptionHooks(events::TranslationApp app) : app_(std::move(app)) {}
    std::optional<audio::transcription::PitchEvidence> analyze_pitch_with_spans(const float* samples,
                                                                                std::size_t count,
                                                                                std::uint32_t rate) override {
        return voice_match::analyze_pitch_with_spans(samples, count, rate);
    }
    void observe(const std::string& session_id, const std::string& label,
                 std::optional<audio::transcription::PitchEvidence> evidence) override {
        voice_match::observe(session_id, label, evidence);
    }
    // The events go to the session's own sink, the one its jobs were given.
    void on_final_fragment(shell::EventEmitter&, const std::string& session_id, std::uint64_t sequence_id,
                           const std::string& text, const std::string& label, double end_time,
                           bool own_audio_excluded, std::optional<std::string> trace_id) override {
        events::on_final_fragment(app_, session_id, sequence_id, text, label, end_time, own_audio_excluded,
                                  trace_id);
    }
    void flush_idle_fragments(shell::EventEmitter&, const std::string& session_id,
                              double audio_time) override {
        events::flush_idle_fragments(app_, session_id, audio_time);
    }

private:
    events::TranslationApp app_;
};

}  // namespace

// The initialiser of hooks_ reads app_, so app_ has to be declared before it in the class. The
// qualified name is needed because the member transcription_hooks would otherwise hide the free
// function.
LiveTranslation::LiveTranslation(events::TranslationApp app, std::shared_ptr<platform::AudioHost> host,
                                 readiness::ReadinessLimits limits)
    : app_(std::move(app)),
      host_(std::move(host)),
      limits_(limits),
      hooks_(qv::translation::transcription_hooks(app_)) {}

void LiveTranslation::set_listen_mode(bool on) { events::set_listen_mode(on); }

TranslationSettings LiveTranslation::load_settings() { return load_translation_settings(*app_.stores); }

std::optional<std::string> LiveTranslation::capture_feedback_conflict(
    const TranslationSettings& settings, const std::optional<std::string>& microphone) {
    // Without an audio host there are no devices to compare, so the answer is that no conflict was
    // found.
    if (!host_) return std::nullopt;
    return readiness::capture_feedback_conflict(*host_, settings, microphone);
}

expected<void, std::string> LiveTranslation::warm_live_translation_ready(
    const TranslationSettings& prepared) {
    return readiness::warm_live_translation_ready(app_, prepared, limits_);
}

expected<void, std::string> LiveTranslation::configure_original_audio(const TranslationSettings& settings) {
    return commands::configure_original_audio(app_, settings);
}

void LiveTranslation::begin_translation_session(const std::string& session_id, const TranslationSettings& s,
                                                bool listen_mode) {
    engine::set_translation_model_preference(s.translation_model);
    whisper_engine::set_vocabulary_hint(s.vocabulary);
    engine::set_glossary(s.vocabulary);
    // The first argument is also true with translation off when original audio is wanted outside
    // listen mode. With enabled false and original_audio_when_disabled true, it is true for a
    // normal recording and false in listen mode.
    audio::transcription::set_channel_languages(s.enabled || (s.original_audio_when_disabled && !listen_mode),
                                                microphone_language(s, listen_mode), s.target_lang);
    events::begin_session(session_id);
    CATCH_UP_ENABLED.store(s.speech_catch_up);
    // What is missing is said now, and the recording goes on without it.
    const needs::Needs needed =
        needs::check_translation_needs(s, listen_mode, needs::machine_probe(app_, host_));
    // One direction able to speak is enough to start the spoken output; the missing one is handled
    // by hold_spoken below.
    const bool speaks = needed.speak_outbound || needed.speak_inbound;
    if (s.enabled) {
        // A direction is held when the settings ask for speech but the needs check says it cannot
        // speak. With spoken_enabled true and speak_outbound false the first argument is true; a
        // direction switched off in the settings gives false.
        events::hold_spoken(s.spoken_enabled && !needed.speak_outbound,
                            s.inbound_spoken_enabled && !needed.speak_inbound);
        if (!needed.translate) events::tell_failures_at_start(session_id);
    }
    // (Original voices that cannot be routed were told by the start itself.)
    if (s.enabled && !needed.missing.empty()) {
        const std::string told = fmt::format("{}", fmt::join(needed.missing, " "));
        qv::log::warn("app_lib::translation::session", "Recording without part of its translation: {}", told);
        audio::recording_commands::tell_translation_notice(*app_.events, told, told);
    }
    events::Outputs& out = events::outputs();
    // The needs alone do not decide: with translation disabled this passes false whatever speaks
    // holds.
    out.apply_spoken_setting(s.enabled && speaks);
    // The list is built from the same listen_mode as the session, so voices for unheard outbound
    // speech are left out. It is moved away, so it must not be read after this call.
    if (auto voices = voices_to_prewarm_for_capture(s, listen_mode); speaks && !voices.empty())
        out.prewarm_voices(std::move(voices));
    // Two things can be absent here: the data_dir callable itself and the directory it returns. In
    // either case the prewarm is skipped and the session still begins.
    if (s.enabled && app_.data_dir)
        if (auto dir = app_.data_dir()) engine::prewarm_translation(*dir, events::generator());
}

std::shared_ptr<audio::transcription::LiveTranslationHooks> LiveTranslation::transcription_hooks() {
    return hooks_;
}

std::shared_ptr<audio::recording_commands::TranslationSessions> translation_sessions(
    events::TranslationApp app) {
    return std::make_shared<Sessions>(std::move(app));
}

std::shared_ptr<audio::pipeline::TranslationHooks> pipeline_translation_hooks() {
    return std::make_shared<PipelineHooks>();
}

std::shared_ptr<audio::transcription::LiveTranslationHooks> transcription_hooks(events::TranslationApp app) {
    return std::make_shared<TranscriptionHooks>(std::move(app));
}

}  // namespace qv::translation
