#pragma once
// The transcript publisher: the one consumer of the publication lane. For each item, in send order,
// it waits (bounded) for the source's speaker timeline to cover the update's span, writes the
// speaker label into `source`, reports the voice observation, marks "speaker_resolved" and emits
// "transcript-update". The speaker wait of an item is measured from the moment that item reached
// the lane, so a stalled timeline delays each update by at most `speaker_wait` past its own
// arrival, however many items queue behind it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/transcription/live_hooks.hpp"
#include "audio/transcription/transcript_update.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "shell/event_emitter.hpp"

namespace qv::audio::diarization {
class SpeakerTimeline;
}

namespace qv::audio::transcription {

inline constexpr std::size_t PUBLICATION_LANE_CAPACITY = 32;

struct LaneItem {
    TranscriptUpdate update;
    std::shared_ptr<diarization::SpeakerTimeline> speaker_timeline;  // none without live speaker id
    std::string trace_id;
    std::optional<PitchEvidence> voice_evidence;
    // When the item was put on the lane (set by send_to_lane).
    std::chrono::steady_clock::time_point enqueued_at{};
};

using PublicationLane = qv::rt::Channel<LaneItem>;

inline PublicationLane make_publication_lane() { return PublicationLane::bounded(PUBLICATION_LANE_CAPACITY); }

// Stamps the arrival instant and sends, waiting while the lane is full; false when the lane is
// closed or `cancel` fired (the item is dropped).
bool send_to_lane(PublicationLane& lane, LaneItem item, const qv::rt::CancellationToken& cancel);

struct PublisherOptions {
    std::chrono::milliseconds speaker_wait{6000};
    std::chrono::milliseconds speaker_poll{50};
};

// The group that owns the running publisher. join() waits until the lane is closed and worked off;
// cancel() (and destruction) stops it, leaving pending items unemitted.
class PublisherGroup {
public:
    PublisherGroup(qv::rt::JoinHandle handle, qv::rt::CancellationToken cancel)
        : handle_(std::move(handle)), cancel_(std::move(cancel)) {}
    PublisherGroup(PublisherGroup&&) noexcept = default;
    PublisherGroup& operator=(PublisherGroup&&) noexcept = default;
    ~PublisherGroup();

    void join();
    void cancel() { cancel_.cancel(); }

private:
    qv::rt::JoinHandle handle_;
    qv::rt::CancellationToken cancel_;
};

// The publisher's loop, run on the calling thread until the lane is closed and empty or `cancel`
// fires. `hooks` may be null.
void run_transcript_publisher(PublicationLane lane, std::shared_ptr<qv::shell::EventEmitter> events,
                              std::shared_ptr<LiveTranslationHooks> hooks, PublisherOptions options,
                              qv::rt::CancellationToken cancel);

// Starts the loop as a task; `cancel` is a child of `parent`, so cancelling the owner cancels it.
PublisherGroup spawn_transcript_publisher(PublicationLane lane,
                                          std::shared_ptr<qv::shell::EventEmitter> events,
                                          std::shared_ptr<LiveTranslationHooks> hooks,
                                          PublisherOptions options = {},
                                          const qv::rt::CancellationToken& parent = {});

}  // namespace qv::audio::transcription
