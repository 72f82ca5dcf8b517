#pragma once
// The checks a recording start runs so that a meeting does not begin with translation half
// prepared, with settings that moved while it prepared, or listening to its own translated voice.
//
// - `warm_live_translation_ready` warms the model and then the voices of the prepared record, and
//   proves the stored record still equals it before and after, all within one overall limit (80 s);
//   the model and the voices each get at most 60 s of it. Nothing stored changes on any failure.
// - `validate_prepared_settings` compares all twenty fields.
// - `capture_feedback_conflict` refuses a duplex microphone that is also the device a translated
//   voice plays on.
#include <chrono>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"
#include "translation/events.hpp"
#include "translation/settings.hpp"
#include "util/expected.hpp"

namespace qv::translation::readiness {

struct ReadinessLimits {
    std::chrono::milliseconds overall{80'000};
    std::chrono::milliseconds model{60'000};
    std::chrono::milliseconds voices{60'000};
};

using audio::recording_commands::validate_prepared_settings;
expected<void, std::string> warm_live_translation_ready(const events::TranslationApp& app,
                                                        const TranslationSettings& prepared,
                                                        const ReadinessLimits& limits = {});
std::optional<std::string> capture_feedback_conflict(platform::AudioHost& host,
                                                     const TranslationSettings& settings,
                                                     const std::optional<std::string>& microphone);

}  // namespace qv::translation::readiness
