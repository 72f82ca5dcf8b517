/*
 * Groups live lines into windows, works out which stretch of audio belongs to each, and decides
 * whether a new text may stand in for the live one. The functions share no state. Planning and
 * cutting both rely on the bounds from window_start and window_end, and both texts pass through
 * the same word splitter before they are compared. Cutting also needs the lines outside the
 * window, because other voices are found there.
 */
#include "audio/deep_transcript/windows.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "util/unicode.hpp"

namespace qv::audio::deep_transcript {
namespace {

bool word_char(UChar32 c) {
    if (c == 0x27 || c == 0x2019) return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool same_voice(const LiveLine& a, const LiveLine& b) { return a.speaker == b.speaker && a.source == b.source; }

double window_start(const Window& window) { return window.empty() ? 0.0 : window.front().audio_start_time; }

// Takes the maximum because an earlier line may end later than the last one: ends 8 and 6 give 8.
double window_end(const Window& window) {
    double end = 0.0;
    for (const auto& line : window)
        if (!std::isnan(line.audio_end_time)) end = std::max(end, line.audio_end_time);
    return end;
}

std::string window_live_text(const Window& window) {
    std::string out;
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (i > 0) out += ' ';
        out += window[i].transcript;
    }
    return out;
}

// Greedy and in the given order: a line can join only the newest window, so a change of voice
// closes a window for good.
std::vector<Window> plan_windows(const std::vector<LiveLine>& lines) {
    std::vector<Window> windows;
    for (const auto& line : lines) {
        if (!windows.empty()) {
            Window& current = windows.back();
            const double start = window_start(current);
            const double end = window_end(current);
            // A window starting at 0 accepts a line ending at 25.0 but not at 25.1, and a gap of
            // exactly 2.0 s already splits. If a time of the line is not a number, its comparison
            // is false and the line opens a new window.
            if (same_voice(line, current.front()) && line.audio_end_time - start <= MAX_WINDOW_SECONDS &&
                line.audio_start_time - end < MAX_GAP_SECONDS) {
                current.push_back(line);
                continue;
            }
        }
        // The length limit is not applied here, so a single line longer than 25 s stays whole in
        // its own window.
        windows.push_back(Window{line});
    }
    return windows;
}

std::optional<std::pair<double, double>> window_audio_span(const Window& window,
                                                           const std::vector<LiveLine>& all_lines) {
    if (window.empty()) return std::nullopt;
    const double s = window_start(window);
    const double e = window_end(window);
    // The margins shrink where another voice is near. For a window of 10 to 20 s with other lines
    // ending at 9.9 and starting at 20.2, the cut is 9.9 to 20.2 instead of 9.7 to 20.5. The end
    // is not limited to the recording's length.
    double from = std::max(s - LEAD_IN_SECONDS, 0.0);
    double to = e + TAIL_SECONDS;
    for (const auto& line : all_lines) {
        if (same_voice(line, window.front())) continue;
        // Strict comparisons: another voice that merely touches the window's edge does not count
        // as overlap.
        if (line.audio_start_time < e && line.audio_end_time > s) return std::nullopt;
        // Comparisons with a value that is not a number are false, so it changes nothing.
        if (line.audio_end_time <= s) from = std::max(from, line.audio_end_time);
        if (line.audio_start_time >= e) to = std::min(to, line.audio_start_time);
    }
    return std::pair{from, to};
}

std::vector<std::string> plausibility_words(std::string_view text) {
    const std::string lower = unicode::to_lower_unicode(text);
    std::vector<std::string> words;
    std::string piece;
    std::size_t chars = 0;
    auto flush = [&] {
        // The count is in code points, not bytes, so accented or non-Latin words are held to the
        // same minimum. Clearing after the move gives the string a known empty state again.
        if (chars >= 3) words.push_back(std::move(piece));
        piece.clear();
        chars = 0;
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
    const auto length = static_cast<int32_t>(lower.size());
    for (int32_t i = 0; i < length;) {
        const int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative value for malformed UTF-8, which then separates words like
        // punctuation does.
        if (c < 0 || !word_char(c)) {
            flush();
            continue;
        }
        ++chars;
        if (c == 0x2019)
            piece += '\'';
        else
            piece.append(lower, static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin));
    }
    // A word that runs to the end of the text has no separator after it to flush it.
    flush();
    return words;
}

bool window_is_plausible(std::string_view live_text, std::string_view deep_text) {
    const auto live = plausibility_words(live_text);
    // With under four words a ratio says little, so any text that is not blank passes.
    if (live.size() < 4) return !unicode::trim_unicode(deep_text).empty();
    const auto deep_words = plausibility_words(deep_text);
    const std::set<std::string> deep(deep_words.begin(), deep_words.end());
    // Repeated live words count each time, while the deep words are a set. Two of five live words
    // found gives 0.4, which just passes.
    const auto found = std::count_if(live.begin(), live.end(), [&](const auto& w) { return deep.contains(w); });
    return static_cast<double>(found) / static_cast<double>(live.size()) >= 0.4;
}

std::string detect_language(const std::vector<LiveLine>& lines, const LanguagePort& port) {
    if (!port) return "auto";
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const auto& line : lines) texts.push_back(line.transcript);
    auto code = port(texts);
    return code ? *code : std::string("auto");
}

}  // namespace qv::audio::deep_transcript
