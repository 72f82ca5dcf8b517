/*
 * Runs the transcript publisher against an EventRecorder and checks what it emits, in which order
 * and when. A test puts LaneItems on a publication lane; the publisher, running in its own group,
 * takes a speaker label from each item's timeline, or a fallback, and emits a transcript-update
 * event. Most tests go through the Publisher helper: send the items, call finish to close the lane
 * and join the group, then read the recorded events. Timelines without progress stand for
 * diarization that has not caught up.
 */
#include "audio/transcription/transcript_publisher.hpp"

#include <gtest/gtest.h>

#include "audio/diarization/speaker_timeline.hpp"
#include "transcription_fakes.hpp"

namespace {

using namespace qv::audio;
using namespace qv::audio::transcription;
using diarization::SpeakerTimeline;
using qv::test::EventRecorder;
using Clock = std::chrono::steady_clock;

// The span from start to end is what the publisher looks up in the timeline. source is preset to
// "system", the value that goes out unchanged when there is no timeline.
LaneItem item(double start, double end, std::shared_ptr<SpeakerTimeline> timeline, std::string text = "x") {
    LaneItem i;
    i.update.recording_session_id = "rec";
    i.update.text = std::move(text);
    i.update.source = "system";
    i.update.audio_start_time = start;
    i.update.audio_end_time = end;
    i.update.duration = end - start;
    i.speaker_timeline = std::move(timeline);
    i.trace_id = "rec:0";
    return i;
}

// Members are destroyed in reverse order, so the group goes before the lane and the recorder it
// works with. cancel is given only to send_to_lane; the publisher itself is started without it.
struct Publisher {
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    PublicationLane lane = make_publication_lane();
    std::optional<PublisherGroup> group;
    qv::rt::CancellationToken cancel;

    explicit Publisher(std::chrono::milliseconds wait,
                       std::shared_ptr<LiveTranslationHooks> hooks = nullptr) {
        group.emplace(spawn_transcript_publisher(lane, events, std::move(hooks),
                                                 PublisherOptions{wait, std::chrono::milliseconds(5)}));
    }
    // A failed ASSERT leaves only this helper, not the calling test, though the failure is still
    // reported.
    void send(LaneItem i) { ASSERT_TRUE(send_to_lane(lane, std::move(i), cancel)); }
    void finish() {
        // Closing comes before joining, because the publisher has to learn that no more items will
        // come before it can end. Items already queued are still published, so tests read their
        // events after this.
        lane.close();
        group->join();
    }
    std::vector<std::string> sources() const {
        std::vector<std::string> out;
        for (auto& e : events->named("transcript-update")) out.push_back(e.payload["source"]);
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& e : events->named("transcript-update")) out.push_back(e.payload["text"]);
        return out;
    }
};

// The segment names the speaker and the recorded progress says how far diarization has got. Spans
// up to through are then final: with through at 10.0, an item from 1.0 to 2.0 gets its label
// without waiting.
std::shared_ptr<SpeakerTimeline> final_timeline_with(const std::string& speaker, double through) {
    auto t = std::make_shared<SpeakerTimeline>("system");
    t->add_segment({0.0, through, speaker, 0.9f});
    t->record_progress(through);
    return t;
}

TEST(TranscriptPublisher, LabelsComeFromTheTimelineOrFallBack) {
    struct Case {
        const char* what;
        double start, end;
        std::shared_ptr<SpeakerTimeline> timeline;
        const char* source;
    };
    // Closed without any progress: no speaker can be expected any more, so the fallback is due at
    // once.
    auto closed = std::make_shared<SpeakerTimeline>("system");
    closed->close();
    // Neither closed nor advanced, so a row that waited for it would take the full five minutes.
    // Its name is mic while the items say system, which shows that the prefix of the label comes
    // from the timeline.
    auto unfinished = std::make_shared<SpeakerTimeline>("mic");
    // In the second row the segment ends at 10.0 but progress reaches 20.0, so the span from 11.0
    // to 12.0 is final with nobody speaking and becomes "system:unknown".
    const Case cases[] = {
        {"finalised, speaker S2", 1.0, 2.0, final_timeline_with("2", 10.0), "system:S2"},
        {"finalised, nobody covers the span", 11.0, 12.0,
         [] {
             auto t = final_timeline_with("2", 10.0);
             t->record_progress(20.0);
             return t;
         }(),
         "system:unknown"},
        {"closed before finalising", 1.0, 2.0, closed, "system:unknown"},
        {"empty span", 1.0, 1.0, unfinished, "mic:unknown"},
        {"negative start", -1.0, 2.0, unfinished, "mic:unknown"},
        {"not finite", 1.0, std::numeric_limits<double>::infinity(), unfinished, "mic:unknown"},
        {"negative zero start counts as zero", -0.0, 2.0, final_timeline_with("1", 5.0), "system:S1"},
        {"no timeline keeps the worker's source", 1.0, 2.0, nullptr, "system"},
    };
    // A long wait: none of these cases may wait for it.
    Publisher p(std::chrono::minutes(5));
    for (const auto& c : cases) p.send(item(c.start, c.end, c.timeline, c.what));
    p.finish();
    auto sources = p.sources();
    // Asserted first because the loop below indexes both lists by the same position.
    ASSERT_EQ(sources.size(), std::size(cases));
    for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i], cases[i].source) << cases[i].what;
}

TEST(TranscriptPublisher, AStalledTimelineFallsBackWithinTheWaitOfEachItemsOwnArrival) {
    // Each item has to come out between 500 and 2500 ms after it was sent; waits taken one after
    // another would bring the tenth to about 5000 ms.
    const auto wait = std::chrono::milliseconds(500);
    auto stalled = std::make_shared<SpeakerTimeline>("system");
    Publisher p(wait);
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 10; ++i) {
        // Taken before sending, so the measured time is not shorter than the item's real wait.
        sent.push_back(Clock::now());
        p.send(item(i, i + 1.0, stalled, std::to_string(i)));
    }
    p.finish();
    // Updates are matched to their send times by index, which relies on the publisher keeping the
    // order; the text check confirms that it did.
    auto updates = p.events->named("transcript-update");
    ASSERT_EQ(updates.size(), 10u);
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].payload["source"], "system:unknown");
        EXPECT_EQ(updates[i].payload["text"], std::to_string(i));
        EXPECT_GE(updates[i].at - sent[i], wait) << "the fallback waits for the diarization first";
        // Each item's deadline runs from its own arrival: ten stalled items do not add up to ten
        // waits (the last would come out after ten of them), whatever the scheduling slack.
        EXPECT_LT(updates[i].at - sent[i], 5 * wait) << "item " << i;
    }
}

TEST(TranscriptPublisher, ALaterReadyItemNeverOvertakesAWaitingOne) {
    auto pending = std::make_shared<SpeakerTimeline>("system");
    Publisher p(std::chrono::minutes(5));
    p.send(item(0, 1, pending, "A"));
    // B could be labelled at once, but the span of A before it is not final yet.
    p.send(item(0, 1, final_timeline_with("1", 5.0), "B"));
    // An event within these 100 ms could only be B passing A, or A giving up long before its five
    // minutes.
    ASSERT_FALSE(p.events->wait_for("transcript-update", 1, std::chrono::milliseconds(100)));
    // The segment goes in before the progress. Progress up to 1.0 makes the span final, and the
    // publisher, running at the same time, might otherwise see it final with no speaker and emit
    // "system:unknown".
    pending->add_segment({0.0, 1.0, "3", 0.9f});
    pending->record_progress(1.0);
    p.finish();
    EXPECT_EQ(p.texts(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(p.sources(), (std::vector<std::string>{"system:S3", "system:S1"}));
}

// Records the labels passed to observe and does nothing in the other hooks. observed has no lock,
// so read it only after finish has joined the publisher.
class ObservingHooks : public LiveTranslationHooks {
public:
    std::vector<std::string> observed;
    std::optional<PitchEvidence> analyze_pitch_with_spans(const float*, std::size_t, std::uint32_t) override {
        return std::nullopt;
    }
    void observe(const std::string&, const std::string& label, std::optional<PitchEvidence>) override {
        observed.push_back(label);
    }
    void on_final_fragment(qv::shell::EventEmitter&, const std::string&, std::uint64_t, const std::string&,
                           const std::string&, double, bool, std::optional<std::string>) override {}
    void flush_idle_fragments(qv::shell::EventEmitter&, const std::string&, double) override {}
};

// The three items carry the same evidence and differ only in their timelines, which give
// "system:S4", "system:unknown" and plain "system". Only the first names a speaker, so only it may
// reach observe.
TEST(TranscriptPublisher, VoiceEvidenceIsObservedOnlyUnderAVoiceSpeaker) {
    auto hooks = std::make_shared<ObservingHooks>();
    Publisher p(std::chrono::minutes(5), hooks);
    auto voiced = item(0, 2, final_timeline_with("4", 5.0));
    voiced.voice_evidence = PitchEvidence{6, 150.0f, 0.9f, {{0.0, 1.0}}};
    auto unknown = item(0, 2, [] {
        auto t = std::make_shared<SpeakerTimeline>("system");
        t->record_progress(5.0);
        return t;
    }());
    unknown.voice_evidence = PitchEvidence{6, 150.0f, 0.9f, {{0.0, 1.0}}};
    auto no_timeline = item(0, 2, nullptr);
    no_timeline.voice_evidence = PitchEvidence{6, 150.0f, 0.9f, {{0.0, 1.0}}};
    p.send(voiced);
    p.send(unknown);
    p.send(no_timeline);
    p.finish();
    EXPECT_EQ(hooks->observed, std::vector<std::string>{"system:S4"});
}

TEST(TranscriptPublisher, AFailedEmissionIsDroppedAndTheRestStillGoOut) {
    Publisher p(std::chrono::minutes(5));
    p.events->fail("transcript-update");
    p.send(item(0, 1, nullptr, "A"));
    p.send(item(1, 2, nullptr, "B"));
    p.finish();
    // The recorder stores an event before reporting its failure, so both texts appear although
    // both emissions failed. Each appears once: the publisher went on to B and did not send A
    // again.
    EXPECT_EQ(p.texts(), (std::vector<std::string>{"A", "B"}));
}

TEST(TranscriptPublisher, CancellingLeavesPendingItemsUnemitted) {
    auto stalled = std::make_shared<SpeakerTimeline>("system");
    // Set up by hand instead of through Publisher, because here the publisher itself has to
    // receive the token.
    auto events = std::make_shared<EventRecorder>();
    auto lane = make_publication_lane();
    qv::rt::CancellationToken owner;
    {
        auto group = spawn_transcript_publisher(
            lane, events, nullptr, PublisherOptions{std::chrono::minutes(5), std::chrono::milliseconds(5)},
            owner);
        // The items wait on a timeline that does not advance, and the five-minute limit is far
        // off, so they are still pending when the token is cancelled.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_to_lane(lane, item(0, 1, stalled), owner));
        owner.cancel();
    }  // the group joins here
    // Neither labels nor fallbacks went out: cancelling ends the wait without emitting, whereas
    // closing the lane lets queued items through.
    EXPECT_TRUE(events->all().empty());
}

}  // namespace
