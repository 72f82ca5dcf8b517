#pragma once
// Sentence assembly: final recognition fragments, one pending sentence per exact source label,
// become whole sentences for translation.
//
// - A fragment completes its sentence when it ends in "!", "?", "…", "。", "！" or "？" (closing
//   quotes, apostrophes and parentheses ignored), or in "." unless its last word is a number, a
//   single letter (an initial) or a known abbreviation ("Dr.", "e.g." …); or when the text reaches
//   400 characters.
// - `own_audio_excluded` of a sentence is true only when every fragment had it.
// - Voice activity per direction ("mic" outbound, "system" inbound) is remembered so the idle rule
//   holds back a sentence while its direction is still speaking.
//
//   SentenceAssembler a;
//   a.push("mic", 1, "Please call Dr.", true, 1.0);           // nothing yet
//   auto s = a.push("mic", 2, "Smith tomorrow.", true, 2.0);  // "Please call Dr. Smith tomorrow."
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::translation::sentences {

inline constexpr std::size_t SENTENCE_MAX_CHARS = 400;

// "system" and "system:…" are inbound (the other participants); every other label is outbound.
bool is_inbound(std::string_view source);
// The key of a label's direction in the speech-activity map: "system" or "mic".
std::string direction_key(std::string_view source);

struct Sentence {
    std::string text;
    std::vector<std::uint64_t> segment_ids;  // never empty
    std::string source;
    bool own_audio_excluded = true;
};

struct PendingSentence {
    std::string text;
    std::vector<std::uint64_t> segment_ids;
    double last_time = 0;
    bool own_audio_excluded = true;
};

class SentenceAssembler {
public:
    std::optional<Sentence> push(const std::string& source, std::uint64_t segment_id, std::string_view text,
                                 bool own_audio_excluded, double time);
    std::optional<Sentence> take(const std::string& source);
    void observe_speech(std::string_view source, double time);

    // Labels of sentences idle for at least `idle` seconds at `now`, per the direction's speech.
    std::vector<std::string> idle_labels(double now, double idle) const;
    std::vector<std::string> pending_labels() const;

private:
    std::map<std::string, PendingSentence> pending_;
    std::map<std::string, double> last_speech_;
};

// The sentence-end test of one trimmed fragment.
bool ends_sentence(std::string_view fragment);

}  // namespace qv::translation::sentences
