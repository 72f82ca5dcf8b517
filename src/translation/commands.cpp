/*
 * Keeps the stored translation settings, the original-audio route and the process-wide engine
 * state in step. A change is checked, its route prepared, the record saved, the route committed,
 * and only then does apply hand the values to the engines. A read loads the record and sets up the
 * route through configure_original_audio, where a failure becomes a warning. The read and the
 * change both hold SETTINGS_UPDATE from start to end; the helpers take no lock themselves.
 */
#include "translation/commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "audio/capture/backend_config.hpp"
#include "audio/diarization/diarization_client.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/session/registry.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "shell/commands.hpp"
#include "translation/dispatch.hpp"
#include "translation/engine.hpp"
#include "translation/speech.hpp"
#include "util/log.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::json {
// The dispatcher decodes the `settings` argument before the command body runs.
template <>
struct Reader<translation::TranslationSettings> {
    static expected<translation::TranslationSettings, std::string> read(const Json& v) {
        return translation::decode_translation_settings(v);
    }
};
}  // namespace qv::json

namespace qv::translation::commands {
namespace {

constexpr const char* LOG_TARGET = "app_lib::translation::commands";

// Held from loading the old record to applying the new one, so the record kept for a rollback
// cannot be replaced by another change in between. It is not recursive: neither command function
// may call the other.
std::mutex SETTINGS_UPDATE;

// Original voices play only in place of translation: the option on and translation off gives true,
// while turning translation on or being in listen mode gives false.
bool route_wanted(const TranslationSettings& s) {
    return !events::listen_mode() && !s.enabled && s.original_audio_when_disabled;
}

// Needs both a data_dir callback and a folder from it; without either, warming is skipped
// silently.
void warm_model(const events::TranslationApp& app) {
    if (!app.data_dir) return;
    if (auto dir = app.data_dir()) engine::prewarm_translation(*dir, events::generator());
}

void warm_voices(const TranslationSettings& s) {
    auto voices = voices_to_prewarm_for_capture(s, events::listen_mode());
    if (!voices.empty()) events::outputs().prewarm_voices(std::move(voices));
}

// Runs last in a change, once the route is committed, because nothing here is undone on failure.
void apply(const events::TranslationApp& app, const TranslationSettings& s) {
    audio::diarization::SPEAKER_ID_V2_ENABLED.store(s.speaker_id_v2_enabled);
    engine::set_translation_model_preference(s.translation_model);
    // The same vocabulary serves twice, as the hint for speech recognition and as the glossary for
    // translation.
    whisper_engine::set_vocabulary_hint(s.vocabulary);
    engine::set_glossary(s.vocabulary);
    // The first argument is true when translation is on or when the original-audio route is
    // wanted.
    audio::transcription::set_channel_languages(
        s.enabled || (s.original_audio_when_disabled && !events::listen_mode()),
        microphone_language(s, events::listen_mode()), s.target_lang);
    CATCH_UP_ENABLED.store(s.speech_catch_up);
    // Either spoken direction is enough, but translation must be on: spoken_enabled alone, with
    // enabled false, gives false.
    events::outputs().apply_spoken_setting(s.enabled && (s.spoken_enabled || s.inbound_spoken_enabled));
    warm_voices(s);
    if (s.enabled) warm_model(app);
}

}  // namespace

expected<void, std::string> preflight_original_audio_capture(const TranslationSettings& s) {
    if (!route_wanted(s)) return {};
    // A value of 2 leaves the decision to the configured backend, and only CoreAudio passes.
    // Otherwise 1 passes and any other value, such as 0, is refused.
    const std::uint8_t isolated = audio::recording_commands::original_audio_capture_isolated();
    const bool ok = isolated == 2 ? audio::capture::backend_config().get() ==
                                        audio::capture::AudioCaptureBackend::CoreAudio
                                  : isolated == 1;
    if (ok) return {};
    return unexpected(std::string(ORIGINAL_VOICES_NEED_ISOLATION));
}

void install_original_audio_warning(const events::TranslationApp& app) {
    // The handler keeps its own copy of app.events, because it can run after the caller's app
    // reference has gone. Inside it, "events::" still means the namespace, not the captured
    // variable.
    events::outputs().route_set_error_handler([events = app.events](const std::string& message) {
        events::outputs().report_warning(events, message);
    });
}

expected<void, std::string> configure_original_audio(const events::TranslationApp& app,
                                                     const TranslationSettings& s) {
    if (auto ok = preflight_original_audio_capture(s); !ok) return ok;
    install_original_audio_warning(app);
    // Called even when no route is wanted, so the outputs also learn that it is to be off.
    auto prepared =
        events::outputs().route_prepare(route_wanted(s), s.output_device, s.inbound_output_device);
    if (!prepared) return unexpected(prepared.error());
    return (*prepared)->commit();
}

// Compares the fields whose change makes queued speech out of date. A new setting that affects
// speech must be added here, or old jobs stay queued. Changing tts_voice gives true; changing only
// vocabulary gives false.
bool speech_configuration_changed(const TranslationSettings& a, const TranslationSettings& b) {
    return a.auto_match_voice != b.auto_match_voice ||
           a.speaker_voice_overrides != b.speaker_voice_overrides || a.enabled != b.enabled ||
           a.original_audio_when_disabled != b.original_audio_when_disabled ||
           a.spoken_enabled != b.spoken_enabled || a.inbound_spoken_enabled != b.inbound_spoken_enabled ||
           a.my_lang != b.my_lang || a.target_lang != b.target_lang ||
           a.outbound_target_lang != b.outbound_target_lang ||
           a.inbound_target_lang != b.inbound_target_lang || a.tts_voice != b.tts_voice ||
           a.inbound_tts_voice != b.inbound_tts_voice || a.output_device != b.output_device ||
           a.inbound_output_device != b.inbound_output_device;
}

expected<void, std::string> set_translation_settings(const events::TranslationApp& app,
                                                     const TranslationSettings& next) {
    std::lock_guard update(SETTINGS_UPDATE);
    const TranslationSettings previous = load_translation_settings(*app.stores);
    if (auto valid = validate(next); !valid) return valid;
    // Declared outside the if so that, once taken, the lock is held until the function returns,
    // through saving and applying. It comes after SETTINGS_UPDATE; taking the two in the opposite
    // order elsewhere could deadlock.
    std::optional<audio::EngineLifecycleGuard> engine_lock;
    if (previous.live_asr_engine != next.live_asr_engine ||
        previous.voxtral_delay_ms != next.voxtral_delay_ms) {
        engine_lock.emplace(audio::acquire_engine_lifecycle_lock());
        if (audio::IS_RECORDING.load()) return unexpected(std::string(ENGINE_CHANGE_WHILE_RECORDING));
    }
    if (auto ok = preflight_original_audio_capture(next); !ok) return ok;
    install_original_audio_warning(app);
    events::Outputs& out = events::outputs();
    // Prepared before saving, so a route that cannot be set up is reported while the store still
    // holds the old record.
    auto prepared = out.route_prepare(route_wanted(next), next.output_device, next.inbound_output_device);
    if (!prepared) return unexpected(prepared.error());
    if (auto saved = save_translation_settings(*app.stores, next); !saved) return saved;
    if (speech_configuration_changed(previous, next)) {
        out.cancel_pending_speech();
        // Read after the cancel, so both lanes get the current value. A lane moving from epoch 4
        // to 5 drops its waiting jobs and refuses later ones submitted with 4; a job already
        // running is not interrupted.
        const std::uint64_t epoch = out.speech_epoch();
        dispatch::INBOUND().reset(epoch);
        dispatch::OUTBOUND().reset(epoch);
    }
    // On failure the old record is saved again and apply is not reached, so the engines keep their
    // values. Speech cancelled above does not come back.
    if (auto committed = (*prepared)->commit(); !committed) {
        if (auto restored = save_translation_settings(*app.stores, previous); !restored)
            return unexpected(
                fmt::format("{}; settings rollback failed: {}", committed.error(), restored.error()));
        return committed;
    }
    apply(app, next);
    return {};
}

TranslationSettings get_translation_settings(const events::TranslationApp& app) {
    std::lock_guard update(SETTINGS_UPDATE);
    TranslationSettings s = load_translation_settings(*app.stores);
    // A route failure is logged and shown as a warning, but the settings are still returned.
    if (auto routed = configure_original_audio(app, s); !routed) {
        qv::log::warn(LOG_TARGET, "Original audio routes unavailable: {}", routed.error());
        events::outputs().report_warning(app.events, routed.error());
    }
    if (s.enabled) {
        // Set ahead of the warming, in the same order as in apply. The other engine values, such
        // as the glossary, are not touched by a read.
        engine::set_translation_model_preference(s.translation_model);
        warm_model(app);
        warm_voices(s);
    }
    return s;
}

void register_translation_settings_commands(shell::CommandTable& table) {
    using namespace qv::shell;
    table.add(
        "get_translation_settings", Exec::Task,
        [](App& app) -> expected<Json, std::string> {
            return encode_translation_settings(get_translation_settings(events::app_context(app)));
        },
        app_handle());
    // The settings argument is decoded through the Reader specialization above, so the body
    // receives a finished record and only has to pass it on.
    table.add(
        "set_translation_settings", Exec::Task,
        [](App& app, TranslationSettings settings) -> expected<void, std::string> {
            return set_translation_settings(events::app_context(app), settings);
        },
        app_handle(), arg<TranslationSettings>("settings"));
}

}  // namespace qv::translation::commands
