#pragma once
// The translation settings commands and the original-audio route they share with the recording
// start.
//
// - `get_translation_settings` answers the stored record (defaults when nothing usable is stored),
//   re-applies the original-audio route and, only with translation on, warms the model and voices.
//   It never fails.
// - `set_translation_settings` validates, refuses an engine or delay change while recording and
//   original voices without isolated capture, prepares the route, saves, cancels pending speech
//   when the spoken configuration changed, commits the route (storing the previous record again
//   when that fails) and then applies every setting.
// - Both run under the settings update lock `SETTINGS_UPDATE`; an engine change also takes the
//   engine lifecycle lock after it.
#include <string>

#include "platform/build_os.hpp"
#include "translation/events.hpp"
#include "translation/settings.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class CommandTable;
}

namespace qv::translation::commands {

inline constexpr const char* ENGINE_CHANGE_WHILE_RECORDING =
    "Stop recording before changing the recognition engine or Voxtral delay. / Arrêtez l’enregistrement "
    "avant "
    "de changer le moteur ou le délai Voxtral.";
inline constexpr const char* ORIGINAL_VOICES_NEED_ISOLATION = platform::macos_or_linux(
    "Original voices require isolated Core Audio capture. Translation remains unchanged; select Core Audio "
    "before starting a new meeting. / Les voix originales nécessitent la capture Core Audio isolée. La "
    "traduction reste inchangée.",
    "Original voices require isolated system-audio capture (PulseAudio, without this program's own sound). "
    "Translation remains unchanged; start a new meeting to capture that way. / Les voix originales "
    "nécessitent la capture isolée du son système (PulseAudio, sans le son de ce programme). La traduction "
    "reste inchangée.");

expected<void, std::string> preflight_original_audio_capture(const TranslationSettings& settings);
expected<void, std::string> configure_original_audio(const events::TranslationApp& app,
                                                     const TranslationSettings& settings);
void install_original_audio_warning(const events::TranslationApp& app);
bool speech_configuration_changed(const TranslationSettings& previous, const TranslationSettings& next);

TranslationSettings get_translation_settings(const events::TranslationApp& app);
expected<void, std::string> set_translation_settings(const events::TranslationApp& app,
                                                     const TranslationSettings& settings);

void register_translation_settings_commands(shell::CommandTable& table);

}  // namespace qv::translation::commands
