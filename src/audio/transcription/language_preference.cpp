/*
 * Guards one process-wide language text with its mutex; the getter returns a copy made under the
 * lock, so a reader never shares the string with a writer.
 */
#include "audio/transcription/language_preference.hpp"

#include <utility>

namespace qv::audio::transcription {

LanguagePreference LANGUAGE_PREFERENCE;

std::optional<std::string> get_language_preference_internal() {
    std::lock_guard lock(LANGUAGE_PREFERENCE.mu);
    return LANGUAGE_PREFERENCE.value;
}

void store_language_preference(std::string language) {
    std::lock_guard lock(LANGUAGE_PREFERENCE.mu);
    LANGUAGE_PREFERENCE.value = std::move(language);
}

}  // namespace qv::audio::transcription
