/*
 * Decides who spoke during a stretch of time from segments with a speaker, a time range and a
 * confidence. speaker_for_span is a stateless vote by seconds, while SpeakerTimeline keeps a
 * growing sorted list plus a mark of how far the audio is finalized. Its resolving methods answer
 * only once that mark has reached the end of the span, so segments should be added before progress
 * is recorded past them. The list and the mark have separate mutexes that are not held together.
 */
#include "audio/diarization/speaker_timeline.hpp"

#include <algorithm>
#include <cmath>

#include "util/unicode.hpp"

namespace qv::audio::diarization {

namespace {

// Empty or only characters with the White_Space property (a byte that is not UTF-8 is not blank).
bool is_blank(const std::string& s) { return unicode::trim_unicode(s).empty(); }

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Orders doubles by their total order (negative zero before positive zero).
bool total_less(double a, double b) {
    if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
}

}  // namespace

bool is_valid_segment(const Segment& s) {
    return std::isfinite(s.t0) && std::isfinite(s.t1) && s.t0 >= 0 && s.t0 < s.t1 &&
           std::isfinite(s.confidence) && s.confidence >= 0 && s.confidence <= 1 && !is_blank(s.speaker);
}

// An unknown voice is still a valid segment: it takes part in the decisions below and can block an
// answer.
bool is_known_segment(const Segment& s) {
    return is_valid_segment(s) && s.speaker != "unknown" && !ends_with(s.speaker, ":unknown");
}

// Touching intervals join too: 1 to 3, 3 to 5 and 4 to 4.5 become 1 to 5. The maximum keeps a
// contained interval from shortening the result.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals) {
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const Interval& x, const Interval& y) { return total_less(x.first, y.first); });
    std::vector<Interval> merged;
    for (const auto& interval : intervals) {
        if (!merged.empty() && interval.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, interval.second);
        } else {
            merged.push_back(interval);
        }
    }
    return merged;
}

// Cuts the span at every segment edge, gives each slice to its most confident speaker and names
// the one holding over half of the covered time. For 0 to 10 with A on 0 to 6 at 0.9 and B on 4 to
// 10 at 0.8, A gets 6 s and B 4 s, so A is returned.
std::optional<std::string> speaker_for_span(const std::vector<Segment>& segments, double a, double b) {
    if (!std::isfinite(a) || a < 0 || !std::isfinite(b) || b <= a) return std::nullopt;
    std::vector<const Segment*> candidates;
    for (const auto& s : segments) {
        if (is_valid_segment(s) && s.t0 < b && s.t1 > a) candidates.push_back(&s);
    }
    std::vector<double> bounds{a, b};
    for (const Segment* s : candidates) {
        bounds.push_back(std::max(s->t0, a));
        bounds.push_back(std::min(s->t1, b));
    }
    std::sort(bounds.begin(), bounds.end(), total_less);
    // Removing equal edges avoids slices of zero width.
    bounds.erase(std::unique(bounds.begin(), bounds.end(), [](double x, double y) { return x == y; }),
                 bounds.end());

    double covered = 0;
    std::vector<std::pair<std::string, double>> shares;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const double lo = bounds[i], hi = bounds[i + 1];
        std::vector<const Segment*> covering;
        for (const Segment* s : candidates) {
            // No segment edge lies inside a slice, so overlapping it means covering it completely.
            if (s->t0 < hi && s->t1 > lo) covering.push_back(s);
        }
        if (covering.empty()) continue;
        // Counted before the unknown and tie checks, so disputed time weighs against everyone: 4 s
        // of A beside 5 s of an unknown voice is 4/9 and gives no answer. Silence is not counted
        // at all.
        covered += hi - lo;
        if (std::any_of(covering.begin(), covering.end(),
                        [](const Segment* s) { return !is_known_segment(*s); })) {
            continue;
        }
        const Segment* winner = covering.front();
        for (const Segment* s : covering) {
            if (s->confidence >= winner->confidence) winner = s;  // the last of equal highest wins
        }
        // Two segments of the same speaker with equal confidence are not a tie.
        const bool tied = std::any_of(covering.begin(), covering.end(), [&](const Segment* s) {
            return s->confidence == winner->confidence && s->speaker != winner->speaker;
        });
        if (tied) continue;
        auto share = std::find_if(shares.begin(), shares.end(),
                                  [&](const auto& p) { return p.first == winner->speaker; });
        if (share == shares.end()) {
            shares.emplace_back(winner->speaker, hi - lo);
        } else {
            share->second += hi - lo;
        }
    }
    for (const auto& [speaker, share] : shares) {
        // The margin above one half keeps an even split from passing through rounding. At most one
        // speaker can exceed it, so the order of shares does not matter.
        if (share / covered > 0.500000001) return speaker;
    }
    return std::nullopt;
}

SpeakerTimeline::SpeakerTimeline(std::string source) : state_(std::make_shared<State>(std::move(source))) {}

bool SpeakerTimeline::is_finalized(double x) const {
    if (!std::isfinite(x)) return false;
    std::lock_guard lock(state_->progress_mutex);
    return x <= state_->finalized_through;
}

// The mark only moves forward; a smaller value that arrives late changes nothing.
void SpeakerTimeline::record_progress(double x) {
    if (!std::isfinite(x) || x < 0) return;
    std::lock_guard lock(state_->progress_mutex);
    state_->finalized_through = std::max(state_->finalized_through, x);
}

double SpeakerTimeline::finalized_through() const {
    std::lock_guard lock(state_->progress_mutex);
    return state_->finalized_through;
}

void SpeakerTimeline::add_segment(Segment segment) {
    std::lock_guard lock(state_->segments_mutex);
    auto& list = state_->segments;
    // Equivalent to append and stable sort: the new segment goes after every segment with t0 <= its own.
    const auto at = std::upper_bound(list.begin(), list.end(), segment.t0,
                                     [](double t0, const Segment& s) { return t0 < s.t0; });
    list.insert(at, std::move(segment));
    // Drops the earliest segments by start time, not by arrival. In a full list, a late segment
    // that starts before all others is itself removed.
    if (list.size() > MAX_SEGMENTS) list.erase(list.begin(), list.begin() + (list.size() - MAX_SEGMENTS));
}

std::vector<Segment> SpeakerTimeline::segments() const {
    std::lock_guard lock(state_->segments_mutex);
    return state_->segments;
}

// Strips one leading S before adding its own, so speakers "S2" and "2" get the same label.
std::string SpeakerTimeline::label(const std::string& speaker) const {
    const std::string id = !speaker.empty() && speaker.front() == 'S' ? speaker.substr(1) : speaker;
    return state_->source + ":S" + id;
}

std::optional<std::string> SpeakerTimeline::resolve(double a, double b) const {
    if (!is_finalized(b)) return std::nullopt;
    std::lock_guard lock(state_->segments_mutex);
    const auto speaker = speaker_for_span(state_->segments, a, b);
    if (!speaker) return std::nullopt;
    return label(*speaker);
}

// Stricter than resolve: all segments in the window must be known and name one speaker, and the
// confident ones must cover nine tenths of the voiced time. Frames are relative to ws, so 0.5 to
// 1.5 in a window starting at 10 means 10.5 to 11.5.
std::optional<std::string> SpeakerTimeline::resolve_for_voice_frames(
    double ws, double we, const std::vector<Interval>& frames) const {
    if (!is_finalized(we)) return std::nullopt;
    std::lock_guard lock(state_->segments_mutex);
    if (!std::isfinite(ws) || !std::isfinite(we) || we <= ws || frames.empty()) return std::nullopt;
    std::vector<Interval> shifted;
    for (const auto& [s, e] : frames) {
        // One bad frame rejects the whole request. The end may pass the window by a microsecond to
        // absorb rounding.
        if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || !(s < e) || e > (we - ws) + 0.000001) {
            return std::nullopt;
        }
        shifted.emplace_back(s + ws, e + ws);
    }
    const auto voice = merge_intervals(std::move(shifted));

    std::vector<const Segment*> window;
    for (const auto& s : state_->segments) {
        if (s.t1 > ws && s.t0 < we) window.push_back(&s);
    }
    // The anchor is the first known segment by start time that has enough confidence and overlaps
    // actual voice.
    const Segment* anchor = nullptr;
    for (const Segment* s : window) {
        if (!is_known_segment(*s) || !(s->confidence >= 0.7f)) continue;
        const bool overlaps = std::any_of(voice.begin(), voice.end(), [&](const Interval& v) {
            return s->t1 > v.first && s->t0 < v.second;
        });
        if (overlaps) {
            anchor = s;
            break;
        }
    }
    if (anchor == nullptr) return std::nullopt;
    // Any other or unknown speaker vetoes the answer, even with low confidence or only during
    // silence.
    for (const Segment* s : window) {
        if (!is_known_segment(*s) || s->speaker != anchor->speaker) return std::nullopt;
    }
    std::vector<Interval> coverage;
    for (const Segment* s : window) {
        if (s->confidence >= 0.7f) coverage.emplace_back(std::max(s->t0, ws), std::min(s->t1, we));
    }
    // Merged so that overlapping segments do not count the same voiced second twice.
    coverage = merge_intervals(std::move(coverage));
    double voiced = 0, covered = 0;
    for (const auto& v : voice) {
        voiced += v.second - v.first;
        for (const auto& c : coverage)
            covered += std::max(0.0, std::min(v.second, c.second) - std::max(v.first, c.first));
    }
    // The tiny addition lets exactly nine tenths pass despite rounding, such as 1.8 s of 2 s
    // voiced.
    covered += 0.000000001;
    if (covered < 0.9 * voiced) return std::nullopt;
    return label(anchor->speaker);
}

}  // namespace qv::audio::diarization
