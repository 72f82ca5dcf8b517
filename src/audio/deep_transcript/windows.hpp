#pragma once
// The decisions of the deep pass over a meeting's live lines, without state or storage:
//
//   auto windows = plan_windows(pending);                  // consecutive lines of one speaker, <= 25 s
//   auto span = window_audio_span(windows[0], all_lines);  // the cut, or none when someone else talks inside
//   if (window_is_plausible(live_text, deep_text)) ...     // the new text may replace the live one
//   auto language = detect_language(pending, port);        // a code, or "auto"
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/repositories/deep_transcript_rows.hpp"

namespace qv::audio::deep_transcript {

using database::repositories::deep_transcript::LiveLine;
using Window = std::vector<LiveLine>;

inline constexpr double MAX_WINDOW_SECONDS = 25.0;
inline constexpr double MAX_GAP_SECONDS = 2.0;
inline constexpr double LEAD_IN_SECONDS = 0.3;
inline constexpr double TAIL_SECONDS = 0.5;

// Both speakers absent or both present and equal; the same for the sources.
bool same_voice(const LiveLine& a, const LiveLine& b);
// The first line's start; the largest end from 0.0, values that are not numbers ignored.
double window_start(const Window& window);
double window_end(const Window& window);
// The lines' live texts joined with one space.
std::string window_live_text(const Window& window);

std::vector<Window> plan_windows(const std::vector<LiveLine>& lines);
std::optional<std::pair<double, double>> window_audio_span(const Window& window,
                                                           const std::vector<LiveLine>& all_lines);
// Lower-cased pieces of at least three characters between characters that are neither
// alphanumeric nor an apostrophe (U+0027 or U+2019, the latter folded into the former).
std::vector<std::string> plausibility_words(std::string_view text);
bool window_is_plausible(std::string_view live_text, std::string_view deep_text);

// The transcript language detection of the summaries, reached through a port set at assembly: a
// code, or none when it cannot decide.
using LanguagePort = std::function<std::optional<std::string>(const std::vector<std::string>& texts)>;
// The port's code for the lines' texts; "auto" when it gives none or is not set.
std::string detect_language(const std::vector<LiveLine>& lines, const LanguagePort& port);

}  // namespace qv::audio::deep_transcript
