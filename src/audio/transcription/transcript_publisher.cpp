/*
 * Runs the consuming end of the lane as one loop: receive an item, settle its speaker label by
 * polling the timeline, offer the voice evidence to the hooks, then emit. The label wait blocks
 * the loop, so later items stay queued meanwhile and a full lane holds up send_to_lane. The same
 * cancellation token reaches both the receive and the poll's nap, and PublisherGroup keeps a copy
 * of it beside the thread handle so that it can stop and join the loop.
 */
#include "audio/transcription/transcript_publisher.hpp"

#include <algorithm>
#include <cmath>

#include "audio/diarization/speaker_timeline.hpp"
#include "audio/transcription/latency.hpp"
#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* LOG_TARGET = "app_lib::audio::transcription::publisher";

// Waits for the timeline to cover [start, end] until `deadline`; the fallback label when it does
// not, when it closes first, or when the span is unusable.
std::string resolve_speaker(const diarization::SpeakerTimeline& timeline, double start, double end,
                            std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                            const qv::rt::CancellationToken& cancel) {
    const std::string fallback = timeline.source() + ":unknown";
    if (start == 0.0) start = 0.0;  // -0.0 counts as 0
    // The negated comparison also rejects NaN, which fails every ordering test. An empty span such
    // as 2.0 to 2.0 gets the fallback at once instead of waiting out the deadline.
    if (!(end > start) || start < 0 || !std::isfinite(start) || !std::isfinite(end)) return fallback;
    for (;;) {
        // Coverage is tested before closure and deadline, so a timeline that closed after covering
        // the span still gives its label, and an item that outwaited its deadline in the queue
        // still gets one look.
        if (timeline.is_finalized(end)) return timeline.resolve(start, end).value_or(fallback);
        if (timeline.closed()) return fallback;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return fallback;
        // The nap is cut to the time left: with a 50 ms poll and 20 ms remaining it lasts 20 ms.
        auto nap = std::min<std::chrono::steady_clock::duration>(poll, deadline - now);
        if (cancel.wait_for(nap)) return fallback;
    }
}

}  // namespace

bool send_to_lane(PublicationLane& lane, LaneItem item, const qv::rt::CancellationToken& cancel) {
    // Stamped before the send, so time spent blocked on a full lane already counts against the
    // item's speaker wait.
    item.enqueued_at = std::chrono::steady_clock::now();
    return static_cast<bool>(lane.send_until(std::move(item), cancel));
}

PublisherGroup::~PublisherGroup() {
    if (!handle_.joinable()) return;  // joined already, or moved from
    // Cancelling must come before the join; otherwise the join would last until the lane is closed
    // and drained.
    cancel_.cancel();
    handle_.join();
}

void PublisherGroup::join() {
    if (handle_.joinable()) handle_.join();
}

void run_transcript_publisher(PublicationLane lane, std::shared_ptr<qv::shell::EventEmitter> events,
                              std::shared_ptr<LiveTranslationHooks> hooks, PublisherOptions options,
                              qv::rt::CancellationToken cancel) {
    for (;;) {
        auto received = lane.recv_until(cancel);
        if (!received) return;  // closed and drained, or cancelled
        LaneItem item = std::move(*received.value);
        if (item.speaker_timeline) {
            const auto& timeline = *item.speaker_timeline;
            double start = item.update.audio_start_time;
            double end = item.update.audio_end_time;
            item.update.source = resolve_speaker(
                timeline, start, end, item.enqueued_at + options.speaker_wait, options.speaker_poll, cancel);
            // A cancelled wait also returns the fallback label, so this check keeps an update from
            // going out as unknown merely because of the shutdown.
            if (cancel.is_cancelled()) return;
            if (item.voice_evidence && hooks) {
                std::vector<diarization::Interval> frames;
                frames.reserve(item.voice_evidence->spans.size());
                for (auto [a, b] : item.voice_evidence->spans) frames.emplace_back(a, b);
                // Only the first three seconds are matched against the voice frames: a span of
                // 10.0 to 18.0 asks about 10.0 to 13.0, one of 10.0 to 11.5 about all of it.
                double window_end = std::min(end, start + 3.0);
                if (auto voice = timeline.resolve_for_voice_frames(start, window_end, frames))
                    hooks->observe(item.update.recording_session_id, *voice, std::move(item.voice_evidence));
            }
        }
        item.speaker_timeline.reset();
        item.voice_evidence.reset();
        mark(item.trace_id, "speaker_resolved");
        auto sent = events->emit("transcript-update", to_json(item.update));
        // A failed emission costs only this update; the loop goes on with the next item.
        if (!sent) qv::log::error(LOG_TARGET, "Failed to publish transcript: {}", sent.error());
    }
}

PublisherGroup spawn_transcript_publisher(PublicationLane lane,
                                          std::shared_ptr<qv::shell::EventEmitter> events,
                                          std::shared_ptr<LiveTranslationHooks> hooks,
                                          PublisherOptions options, const qv::rt::CancellationToken& parent) {
    auto cancel = parent.child();
    auto handle = qv::rt::spawn("transcript-publisher", [lane, events, hooks, options, cancel]() mutable {
        run_transcript_publisher(std::move(lane), std::move(events), std::move(hooks), options, cancel);
    });
    return PublisherGroup(std::move(handle), cancel);
}

}  // namespace qv::audio::transcription
