/*
 * Joins recognition fragments into sentences and decides when each one is complete. push appends a
 * fragment to the pending text of its source label and hands the sentence out through take once
 * the fragment ends it or the text is long enough. Sentences that never reach such an end are
 * found with idle_labels or pending_labels, after which the caller takes them by label. Pending
 * text is kept per exact label, but speech times are kept per direction, so speech under one
 * inbound label delays the others too.
 */
#include "translation/sentences.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "util/unicode.hpp"

namespace qv::translation::sentences {
namespace {

// The code point ending at `end` (exclusive) and its start; U+FFFD for a broken sequence.
UChar32 last_code_point(std::string_view s, std::size_t& end) {
    // U8_PREV moves i back to the start of the code point and gives a negative value for an
    // ill-formed sequence. It reads the byte before i, so end must be greater than zero.
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    end = static_cast<std::size_t>(i);
    return c < 0 ? 0xFFFD : c;
}

bool closing_mark(UChar32 c) {
    return u_isUWhiteSpace(c) || c == 0x22 || c == 0x27 || c == 0x29 || c == 0x201D || c == 0xBB;
}

std::size_t scalar_count(std::string_view s) { return unicode::character_count(s); }

constexpr std::array<std::string_view, 13> ABBREVIATIONS = {"dr",  "mr",  "ms",  "sr",  "jr",   "st",  "mrs",
                                                            "mme", "e.g", "i.e", "etc", "mlle", "prof"};

// Expects text whose last character is the full stop, with closing marks already cut off by
// ends_sentence.
bool full_stop_ends(std::string_view trimmed) {
    // The last white-space-separated word.
    std::size_t end = trimmed.size();
    std::size_t start = end;
    while (start > 0) {
        std::size_t at = start;
        if (u_isUWhiteSpace(last_code_point(trimmed, at))) break;
        start = at;
    }
    // Lower-casing lets "Dr." match "dr", and dropping trailing stops turns "e.g." into "e.g", the
    // form the table holds.
    std::string word = unicode::to_lower_unicode(trimmed.substr(start, end - start));
    while (!word.empty() && word.back() == '.') word.pop_back();
    // "3." gives "3" and does not end a sentence. A word made only of stops is empty by now, and
    // all_of is true for an empty range, so it does not end one either.
    if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // "J." is taken as an initial. A single symbol is not alphabetic, so "5 %." still ends its
    // sentence.
    if (scalar_count(word) == 1) {
        UChar32 c;
        int32_t i = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), i, static_cast<int32_t>(word.size()), c);
        if (c >= 0 && u_isUAlphabetic(c)) return false;
    }
    return std::find(ABBREVIATIONS.begin(), ABBREVIATIONS.end(), word) == ABBREVIATIONS.end();
}

}  // namespace

bool is_inbound(std::string_view source) { return source == "system" || source.rfind("system:", 0) == 0; }

std::string direction_key(std::string_view source) { return is_inbound(source) ? "system" : "mic"; }

bool ends_sentence(std::string_view fragment) {
    std::size_t end = fragment.size();
    UChar32 last = 0;
    while (end > 0) {
        std::size_t at = end;
        last = last_code_point(fragment, at);
        if (!closing_mark(last)) break;
        end = at;
    }
    // Only closing marks or nothing at all: there is no character left to judge.
    if (end == 0) return false;
    switch (last) {
        case '!':
        case '?':
        case 0x2026:
        case 0x3002:
        case 0xFF01:
        case 0xFF1F:
            return true;
        case '.':
            return full_stop_ends(fragment.substr(0, end));
        default:
            return false;
    }
}

std::optional<Sentence> SentenceAssembler::push(const std::string& source, std::uint64_t segment_id,
                                                std::string_view text, bool own_audio_excluded, double time) {
    // Blank text returns before pending_ is touched, so it creates no entry and its segment id is
    // not recorded.
    const std::string_view trimmed = unicode::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    PendingSentence& p = pending_[source];
    // True is the neutral start for the "and" below; one fragment without the flag then clears it
    // for the whole sentence.
    if (p.segment_ids.empty()) p.own_audio_excluded = true;
    if (!p.text.empty()) p.text += ' ';
    p.text += trimmed;
    p.segment_ids.push_back(segment_id);
    p.last_time = time;
    p.own_audio_excluded = p.own_audio_excluded && own_audio_excluded;
    // Only the new fragment is tested for an end, but the length covers the joined text with its
    // spaces. The text is never cut: 390 characters plus a space and 50 more leave as one sentence
    // of 441.
    if (ends_sentence(trimmed) || scalar_count(p.text) >= SENTENCE_MAX_CHARS) return take(source);
    return std::nullopt;
}

std::optional<Sentence> SentenceAssembler::take(const std::string& source) {
    auto it = pending_.find(source);
    if (it == pending_.end()) return std::nullopt;
    // Moved out before the erase, which would destroy it; the next push for this label starts
    // afresh.
    PendingSentence p = std::move(it->second);
    pending_.erase(it);
    if (p.segment_ids.empty()) return std::nullopt;
    return Sentence{std::move(p.text), std::move(p.segment_ids), source, p.own_audio_excluded};
}

void SentenceAssembler::observe_speech(std::string_view source, double time) {
    // A NaN or negative time would spoil the comparisons in idle_labels, so it is dropped.
    if (!std::isfinite(time) || time < 0) return;
    auto [it, fresh] = last_speech_.emplace(direction_key(source), time);
    // Reports may arrive out of order; the latest time wins.
    if (!fresh) it->second = std::max(it->second, time);
}

std::vector<std::string> SentenceAssembler::idle_labels(double now, double idle) const {
    std::vector<std::string> out;
    for (const auto& [label, p] : pending_) {
        if (p.segment_ids.empty()) continue;
        // Idle time counts from the later of the last fragment and the last speech in that
        // direction. With a fragment at 10, speech at 12 and idle 3, the label is left out at 14
        // and returned at 15.
        double latest = p.last_time;
        if (auto it = last_speech_.find(direction_key(label)); it != last_speech_.end())
            latest = std::max(latest, it->second);
        if (now - latest >= idle) out.push_back(label);
    }
    return out;
}

std::vector<std::string> SentenceAssembler::pending_labels() const {
    std::vector<std::string> out;
    for (const auto& [label, p] : pending_)
        if (!p.segment_ids.empty()) out.push_back(label);
    return out;
}

}  // namespace qv::translation::sentences
