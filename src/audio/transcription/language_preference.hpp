#pragma once
// The process-wide language choice for speech recognition, exactly as the web UI sent it: "auto"
// (detect and transcribe in the spoken language), "auto-translate" (detect, write English) or a
// language code such as "en". Nothing here validates it; the live transcription worker and the
// Whisper engine interpret it. It reads "auto-translate" until the UI's first set.
#include <mutex>
#include <optional>
#include <string>

namespace qv::audio::transcription {

inline constexpr const char* DEFAULT_LANGUAGE_PREFERENCE = "auto-translate";

// The stored text behind its mutex; held only for a copy or a replacement.
struct LanguagePreference {
    std::mutex mu;
    std::string value = DEFAULT_LANGUAGE_PREFERENCE;
};
extern LanguagePreference LANGUAGE_PREFERENCE;

// A copy of the current preference. Always a value: the optional is the readers' contract for
// "no preference", which this store never produces.
std::optional<std::string> get_language_preference_internal();

// Replaces the stored preference (logged by the command, not here).
void store_language_preference(std::string language);

}  // namespace qv::audio::transcription
