#pragma once
// What the chunk path hands to live translation: the voice matcher's pitch analysis and
// observations, and the sentence assembler that receives final text. Translation sits in a later
// module family and implements LiveTranslationHooks; without it the chunk path runs without them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/event_emitter.hpp"

namespace qv::audio::transcription {

using VoicedSpan = std::pair<double, double>;  // seconds from the start of the analysed samples

// The pitch measurement of one chunk, made by the voice matcher's analysis.
struct PitchEvidence {
    std::uint64_t frames = 0;       // analysis frames in which a pitch was found
    float median_hz = 0;            // median of those pitches
    float confidence = 0;           // mean pitch confidence of those frames, 0 to 1
    std::vector<VoicedSpan> spans;  // one per pitched frame, in time order
};

class LiveTranslationHooks {
public:
    virtual ~LiveTranslationHooks() = default;
    // None when the samples have no usable voiced frames. No side effect.
    virtual std::optional<PitchEvidence> analyze_pitch_with_spans(const float* samples, std::size_t count,
                                                                  std::uint32_t sample_rate) = 0;
    virtual void observe(const std::string& recording_session_id, const std::string& speaker_label,
                         std::optional<PitchEvidence> evidence) = 0;
    virtual void on_final_fragment(qv::shell::EventEmitter& events, const std::string& recording_session_id,
                                   std::uint64_t sequence_id, const std::string& text,
                                   const std::string& label, double end_time, bool own_audio_excluded,
                                   std::optional<std::string> trace_id) = 0;
    virtual void flush_idle_fragments(qv::shell::EventEmitter& events,
                                      const std::string& recording_session_id, double audio_time) = 0;
};

}  // namespace qv::audio::transcription
