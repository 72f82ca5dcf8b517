#pragma once
// The live diarization result of one audio source: the helper's speaker segments, the time up to
// which the helper has declared its results final, and whether its output has ended.
//
// A SpeakerTimeline is a cheap handle; copies share one state. One writer (the diarization client's
// reader thread) adds segments, records progress and closes it; any number of readers resolve spans.
// Times are seconds of the source's audio as fed to the helper. The segment list and the progress
// have separate mutexes and no operation holds both at once.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::audio::diarization {

struct Segment {
    double t0 = 0;
    double t1 = 0;
    std::string speaker;
    float confidence = 0;
};

using Interval = std::pair<double, double>;

// Finite times with 0 <= t0 < t1, a finite confidence in [0, 1], and a speaker that is not blank.
bool is_valid_segment(const Segment& segment);
// Valid, and the speaker is neither "unknown" nor ends with ":unknown".
bool is_known_segment(const Segment& segment);

// Sorted by start (stable), touching or overlapping intervals merged.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals);

// The speaker holding strictly more than half of the covered part of [a, b]; see resolve().
std::optional<std::string> speaker_for_span(const std::vector<Segment>& segments, double a, double b);

class SpeakerTimeline {
public:
    static constexpr std::size_t MAX_SEGMENTS = 10000;

    explicit SpeakerTimeline(std::string source);

    const std::string& source() const { return state_->source; }

    bool is_finalized(double x) const;
    // Raises the finalized time to x; non-finite and negative values are ignored.
    void record_progress(double x);
    // Inserts in start order (stable); beyond MAX_SEGMENTS the earliest is dropped.
    void add_segment(Segment segment);

    // "<source>:S<id>" for the speaker of [a, b] once b is finalized, else none.
    std::optional<std::string> resolve(double a, double b) const;
    // The one confident speaker heard under the voiced frames (relative to ws) of [ws, we], or none.
    std::optional<std::string> resolve_for_voice_frames(double ws, double we,
                                                        const std::vector<Interval>& frames) const;

    bool closed() const { return state_->closed.load(std::memory_order_acquire); }
    void close() { state_->closed.store(true, std::memory_order_release); }

    double finalized_through() const;
    std::vector<Segment> segments() const;

private:
    struct State {
        explicit State(std::string s) : source(std::move(s)) {}
        const std::string source;
        mutable std::mutex segments_mutex;
        std::vector<Segment> segments;  // guarded by segments_mutex; sorted by t0, stable
        mutable std::mutex progress_mutex;
        double finalized_through = 0;  // guarded by progress_mutex; never decreases
        std::atomic<bool> closed{false};
    };

    std::string label(const std::string& speaker) const;

    std::shared_ptr<State> state_;
};

}  // namespace qv::audio::diarization
