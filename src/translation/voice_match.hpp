#pragma once
// Voice matching by vocal range: each speaker's translations are spoken with a lower or a higher
// voice that follows the speaker's own range, consistently for one recording session.
//
// - `analyze_pitch_with_spans` is pure: the pitch of at most the first 3 seconds of a segment,
//   down-sampled to about 4 kHz, by the cumulative mean normalised difference; none for silence,
//   too few pitched frames or an unsteady voice.
// - The matcher (one process-wide `MATCHER`) settles a class per speaker label after two
//   consecutive confident observations of the same class; once decided it holds until the next
//   `begin_session`. At most 64 labels are tracked; unresolved system audio ("system") never is.
// - `select_voice`: a compatible per-speaker override first, then the matched voice (only with
//   auto matching on), then the configured voice as it is.
//
//   if (auto evidence = analyze_pitch_with_spans(samples, 16000)) observe(session, "mic", evidence);
//   auto voice = select_voice(session, "mic", "en", settings.tts_voice, true, overrides);
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/transcription/live_hooks.hpp"

namespace qv::translation::voice_match {

using PitchEvidence = audio::transcription::PitchEvidence;

inline constexpr std::size_t MAX_SPEAKERS = 64;

std::optional<PitchEvidence> analyze_pitch_with_spans(const float* samples, std::size_t count,
                                                      std::uint32_t sample_rate);
void observe(const std::string& session_id, const std::string& label,
             const std::optional<PitchEvidence>& evidence);
void begin_session(const std::string& session_id);
std::string select_voice(const std::string& session_id, const std::string& source,
                         std::string_view target_lang, const std::string& configured_voice,
                         bool auto_match_voice, const std::map<std::string, std::string>& overrides);
bool voice_compatible(std::string_view voice, std::string_view language);

}  // namespace qv::translation::voice_match
