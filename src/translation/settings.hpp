#pragma once
// The translation settings record: its JSON form, validation, store file and the voices it warms.
//
// - Encoding writes all twenty keys in declared order (absent languages as null, overrides sorted).
// - Decoding takes an object (unknown keys ignored, so the next save drops them) or an array of the
//   values in declared order. `enabled`, `my_lang` and `target_lang` are required; every other key
//   falls back to its default. Decoding does not validate.
// - The record lives in the store file "translation_settings.json" under the key "settings".
//   Loading never fails (defaults, with a warning when the store or the value is unusable); saving
//   refuses an invalid record before it touches the store.
//
//   auto settings = load_translation_settings(stores);
//   settings.enabled = true;
//   if (auto saved = save_translation_settings(stores, settings); !saved) show(saved.error());
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/recording/store.hpp"
#include "audio/session/services.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {
class CommandTable;
}

namespace qv::translation {

using TranslationSettings = audio::recording_commands::TranslationSettings;

inline constexpr const char* SETTINGS_STORE_FILE = "translation_settings.json";
inline constexpr const char* SETTINGS_STORE_KEY = "settings";

// The translation languages, in the order the UI lists them.
inline constexpr std::array<std::string_view, 9> SUPPORTED_LANGUAGES = {"fr", "en", "es", "de", "it",
                                                                        "pt", "ar", "ru", "zh"};
bool is_supported_language(std::string_view code);

std::string default_tts_voice();
std::string default_inbound_tts_voice();
std::string default_output_device();
std::string default_translation_model();
std::string default_live_asr_engine();

// The language a voice speaks; empty for a name that is no voice.
std::string_view voice_language(std::string_view voice);
// Whether any voice speaks the language (none for ar, ru and zh).
bool language_has_voice(std::string_view language);

// The output language of each direction: the explicit one, else the other side's spoken language.
std::string outbound_output_language(const TranslationSettings& settings);
std::string inbound_output_language(const TranslationSettings& settings);
// The language spoken into the microphone: the user's, or in listen mode the others' (nearby voices).
std::string microphone_language(const TranslationSettings& settings, bool listen_mode);

Json encode_translation_settings(const TranslationSettings& settings);
expected<TranslationSettings, std::string> decode_translation_settings(const Json& value);
// Outside input as text: a key repeated in any object is refused ("duplicate field `key`").
expected<TranslationSettings, std::string> decode_translation_settings_text(std::string_view text);

// The first broken rule's message, in rule order.
expected<void, std::string> validate(const TranslationSettings& settings);

// Unsupported languages in a stored record take their defaults (the two optional ones: none).
TranslationSettings with_supported_languages(TranslationSettings settings);
TranslationSettings load_translation_settings(audio::recording::StoreFiles& stores);
expected<void, std::string> save_translation_settings(audio::recording::StoreFiles& stores,
                                                      const TranslationSettings& settings);

using LanguageVoice = std::pair<std::string, std::string>;
std::vector<LanguageVoice> voices_to_prewarm(const TranslationSettings& settings);
// In listen mode the user's own speech is never spoken, so its voice is not warmed.
std::vector<LanguageVoice> voices_to_prewarm_for_capture(const TranslationSettings& settings,
                                                         bool listen_mode);

// The recording start's view of live translation with the stored settings; its other calls keep
// the session family's defaults.
class StoredSettingsTranslationPort : public audio::recording_commands::LiveTranslationPort {
public:
    explicit StoredSettingsTranslationPort(std::shared_ptr<audio::recording::StoreFiles> stores)
        : stores_(std::move(stores)) {}
    TranslationSettings load_settings() override;

private:
    std::shared_ptr<audio::recording::StoreFiles> stores_;
};

// get_supported_translation_languages, answered on the UI thread.
void register_settings_commands(shell::CommandTable& table);

}  // namespace qv::translation
