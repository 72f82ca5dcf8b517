#include "audio/session/services.hpp"

#include "audio/recording/recordings_folder.hpp"
#include "audio/session/registry.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "shell/event_emitter.hpp"

namespace qv::audio::recording_commands {

qv::expected<void, std::string> validate_prepared_settings(const TranslationSettings& prepared,
                                                           const TranslationSettings& current) {
    if (prepared == current) return {};
    return qv::unexpected(
        std::string("Translation settings changed while preparing Voxtral. Retry with the current settings "
                    "before recording."));
}

void tell_translation_notice(qv::shell::EventEmitter& events, const std::string& error,
                             const std::string& user_message) {
    (void)events.emit("transcription-error", qv::Json{{"actionable", false},
                                                      {"error", error},
                                                      {"phase", "translation"},
                                                      {"userMessage", user_message}});
}

void LiveTranslationPort::set_listen_mode(bool on) { LISTEN_MODE.store(on); }

void LiveTranslationPort::begin_translation_session(const std::string&, const TranslationSettings& settings,
                                                    bool listen_mode) {
    // Without live translation only the per-channel recognition languages apply.
    const bool languages = settings.enabled || (settings.original_audio_when_disabled && !listen_mode);
    // In listen mode the microphone hears the others too.
    transcription::set_channel_languages(languages, listen_mode ? settings.target_lang : settings.my_lang,
                                         settings.target_lang);
}

void complete_defaults(SessionServices& services) {
    if (!services.host) services.host = platform::default_audio_host();
    if (!services.engine_selection)
        services.engine_selection = [] { return transcription::EngineSelection{}; };
    if (!services.saver_options.recordings_root)
        services.saver_options.recordings_root = [] { return recording::get_default_recordings_folder(); };
    if (!services.translation) services.translation = std::make_shared<LiveTranslationPort>();
    if (!services.streaming) services.streaming = std::make_shared<StreamingRecognitionPort>();
    if (!services.tray) services.tray = shell::no_tray();
}

}  // namespace qv::audio::recording_commands
