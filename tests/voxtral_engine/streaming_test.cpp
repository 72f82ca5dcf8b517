// The streaming loop of one recording against the fake server: a capture selection fed with
// scripted 10 ms chunks, the server's scripted "text" and "final" replies, the events recorded.
#include "voxtral_engine/streaming.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "audio/diarization/speaker_timeline.hpp"
#include "audio/transcription/transcription_fakes.hpp"
#include "fake_server.hpp"
#include "rt/executor.hpp"
#include "voxtral_engine/engine.hpp"

namespace qv::voxtral_engine {
namespace {

using nlohmann::json;
using qv::test::EventRecorder;
using qv::test::FakeSepharune;

json send(json value) { return json{{"send", std::move(value)}}; }
json text_reply(const std::string& text) {
    return send({{"session_id", "$session"}, {"type", "text"}, {"text", text}});
}
json final_reply(const std::string& text) {
    return send({{"channel", "$channel"}, {"session_id", "$session"}, {"type", "final"}, {"text", text}});
}

// A 10 ms chunk at 48 kHz whose end lies at `index + 1` hundredths of a second.
audio::AudioChunk block(int index, audio::DeviceType source = audio::DeviceType::Microphone,
                        float level = 0.2f) {
    audio::AudioChunk c;
    c.samples.assign(480, level);
    c.sample_rate = 48000;
    c.timestamp = (index + 1) / 100.0;
    c.chunk_id = static_cast<std::uint64_t>(index);
    c.device_type = source;
    return c;
}

class StreamingLoop : public ::testing::Test {
protected:
    void SetUp() override {
        shutdown();
        set_ready_wait(std::chrono::seconds(30));
    }
    void TearDown() override {
        if (selection_) selection_->finish();
        if (loop_.joinable()) loop_.join();
        shutdown();
    }

    // Starts the fake with `sessions`, prepares it and runs the loop over a fresh selection.
    void start(json sessions, bool listen_mode = false, StreamingLimits limits = short_limits()) {
        fake_.write(json{{"sessions", std::move(sessions)}});
        fake_.set_env();
        ASSERT_TRUE(ensure_ready(480));
        run(listen_mode, limits);
    }
    void run(bool listen_mode = false, StreamingLimits limits = short_limits()) {
        selection_ = std::make_shared<CaptureSelection>("voxtral", 480, listen_mode);
        loop_ = rt::spawn("streaming-test", [this, limits] {
            run_streaming(events_, "rec-1", selection_, StreamingOptions{limits, hooks_, cancel_});
        });
    }
    static StreamingLimits short_limits() {
        return {std::chrono::milliseconds(2000), std::chrono::seconds(30), std::chrono::milliseconds(50)};
    }

    void ended() { ASSERT_TRUE(loop_.join_for(std::chrono::seconds(30))) << "the loop did not end"; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : events_->named("transcript-update")) out.push_back(e.payload["text"]);
        return out;
    }
    std::vector<json> read_of_type(const std::string& type) const {
        std::vector<json> out;
        for (const auto& line : fake_.lines_read()) {
            auto v = json::parse(line);
            if (v["type"] == type) out.push_back(v);
        }
        return out;
    }
    // Waits until the fake has read `count` lines of `type`.
    bool wait_read(const std::string& type, std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            if (read_of_type(type).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Live translation's side: what the loop hands it.
    struct Hooks : audio::transcription::LiveTranslationHooks {
        std::optional<audio::transcription::PitchEvidence> analyze_pitch_with_spans(const float*, std::size_t,
                                                                                    std::uint32_t) override {
            return std::nullopt;
        }
        void observe(const std::string&, const std::string&,
                     std::optional<audio::transcription::PitchEvidence>) override {}
        void on_final_fragment(shell::EventEmitter&, const std::string& rid, std::uint64_t sequence_id,
                               const std::string& text, const std::string& label, double,
                               bool own_audio_excluded, std::optional<std::string> trace_id) override {
            std::lock_guard lock(mu);
            fragments.push_back(json{{"rid", rid},
                                     {"sequence_id", sequence_id},
                                     {"text", text},
                                     {"label", label},
                                     {"own", own_audio_excluded},
                                     {"trace", trace_id.value_or("")}});
        }
        void flush_idle_fragments(shell::EventEmitter&, const std::string&, double audio_time) override {
            std::lock_guard lock(mu);
            flushed_at.push_back(audio_time);
        }
        std::mutex mu;
        std::vector<json> fragments;
        std::vector<double> flushed_at;
    };

    FakeSepharune fake_;
    std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
    std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
    std::shared_ptr<CaptureSelection> selection_;
    rt::CancellationToken cancel_;
    rt::JoinHandle loop_;
};

TEST_F(StreamingLoop, QuietThenSpeechOpensOneSessionAndPublishesEachSentenceOnce) {
    start(json::array({json{{"audio#30", {text_reply("Hello there. How are")}},
                            {"audio#31", {text_reply("Hello there. How are you? I")}},
                            {"finish", {final_reply("Hello there. How are you? I am fine")}}}}));
    for (int i = 0; i < 30; ++i) selection_->feed(block(i), false, false);
    selection_->feed(block(30), false, true);
    selection_->feed(block(31), false, true);
    auto end = block(32);
    end.samples.clear();
    selection_->feed(end, true, false);  // the utterance ends
    ASSERT_TRUE(events_->wait_for("transcript-update", 3));
    selection_->finish();
    ended();

    EXPECT_EQ(texts(), (std::vector<std::string>{"Hello there.", "How are you?", "I am fine"}));
    const auto starts = read_of_type("start");
    ASSERT_EQ(starts.size(), 1u);
    const std::string id = starts[0]["session_id"];
    EXPECT_TRUE(std::regex_match(
        id, std::regex("rec-1:mic:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(fake_.lines_read()[0], R"({"channel":"mic","delay_ms":480,"sample_rate":16000,"session_id":")" +
                                         id + R"(","type":"start"})");
    const auto audio = read_of_type("audio");
    ASSERT_EQ(audio.size(), 32u);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i]["sequence"], i);
        EXPECT_EQ(audio[i]["session_id"], id);
        EXPECT_EQ(audio[i]["channel"], "mic");
    }
    EXPECT_EQ(read_of_type("finish").size(), 1u);
    for (const auto& e : events_->named("transcript-update")) {
        EXPECT_EQ(e.payload["source"], "mic");
        EXPECT_EQ(e.payload["recording_session_id"], "rec-1");
        EXPECT_EQ(e.payload["is_partial"], false);
    }
    // Spans follow on: the session starts at the oldest buffered chunk and never passes the audio sent.
    const auto updates = events_->named("transcript-update");
    EXPECT_DOUBLE_EQ(updates[0].payload["audio_start_time"].get<double>(), 0.0);
    for (std::size_t i = 1; i < updates.size(); ++i) {
        EXPECT_GT(updates[i].payload["sequence_id"].get<std::uint64_t>(),
                  updates[i - 1].payload["sequence_id"].get<std::uint64_t>());
        EXPECT_DOUBLE_EQ(updates[i].payload["audio_start_time"].get<double>(),
                         updates[i - 1].payload["audio_end_time"].get<double>());
    }
    EXPECT_LE(updates.back().payload["audio_end_time"].get<double>(), 0.32 + 1e-9);
    EXPECT_TRUE(events_->named("transcription-error").empty());
    EXPECT_EQ(selection_->pending_samples().load(), 0u);
    // Translation got every piece with its number and trace, and the clock of every audio chunk.
    ASSERT_EQ(hooks_->fragments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& f = hooks_->fragments[i];
        EXPECT_EQ(f["text"], updates[i].payload["text"]);
        EXPECT_EQ(f["sequence_id"], updates[i].payload["sequence_id"]);
        EXPECT_EQ(f["label"], "mic");
        EXPECT_EQ(f["own"], false);  // microphone chunks are not the isolated system tap
        EXPECT_EQ(f["trace"], "rec-1:" + f["sequence_id"].dump());
    }
    EXPECT_EQ(hooks_->flushed_at.size(), 32u);
    EXPECT_DOUBLE_EQ(hooks_->flushed_at.back(), 0.32);
}

TEST_F(StreamingLoop, SilenceOpensNothingAndAGapStartsANewSession) {
    start(
        json::array({json{{"finish", {final_reply("Before.")}}}, json{{"finish", {final_reply("After.")}}}}));
    // Silence only, one chunk of 0.6 s among it: nothing is sent.
    for (int i = 0; i < 20; ++i) selection_->feed(block(i), false, false);
    audio::AudioChunk long_quiet;
    long_quiet.samples.assign(28'800, 0.0f);
    long_quiet.sample_rate = 48000;
    long_quiet.timestamp = 0.8;
    selection_->feed(long_quiet, false, false);
    // Speech, then a second of capture missing in the middle of it.
    selection_->feed(block(80), false, true);
    selection_->feed(block(81), false, true);
    selection_->feed(block(200), false, true);
    ASSERT_TRUE(events_->wait_for("transcript-update", 1));
    auto end = block(201);
    end.samples.clear();
    selection_->feed(end, true, false);
    ASSERT_TRUE(events_->wait_for("transcript-update", 2));
    selection_->finish();
    ended();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Before.", "After."}));
    const auto starts = read_of_type("start");
    ASSERT_EQ(starts.size(), 2u);
    std::map<std::string, int> audio_per_session;
    for (const auto& a : read_of_type("audio")) ++audio_per_session[a["session_id"]];
    // The long quiet chunk was not kept: the first session got the two speech chunks only.
    EXPECT_EQ(audio_per_session[starts[0]["session_id"]], 2);
    EXPECT_EQ(audio_per_session[starts[1]["session_id"]], 1);
    const auto updates = events_->named("transcript-update");
    EXPECT_DOUBLE_EQ(updates[0].payload["audio_start_time"].get<double>(), 0.80);
    EXPECT_DOUBLE_EQ(updates[1].payload["audio_start_time"].get<double>(), 2.00);
    EXPECT_TRUE(events_->named("transcription-error").empty());
}

TEST_F(StreamingLoop, ConsumedSamplesPlaceThePieceEndWithinTheAudioSent) {
    json consumed_text = {
        {"session_id", "$session"}, {"type", "text"}, {"text", "Yes. No"}, {"consumed_samples", 16000}};
    json consumed_final = {
        {"session_id", "$session"}, {"type", "final"}, {"text", "Yes. No"}, {"consumed_samples", 48000}};
    start(json::array({json{{"finish", {send(consumed_text), send(consumed_final)}}}}));
    // 2.5 s of speech from 12.0 s on.
    for (int i = 0; i < 250; ++i) {
        auto c = block(i);
        c.timestamp = 12.0 + (i + 1) / 100.0;
        selection_->feed(c, false, true);
    }
    audio::AudioChunk end;
    end.sample_rate = 16000;
    end.timestamp = 14.5;
    selection_->feed(end, true, false);
    ASSERT_TRUE(events_->wait_for("transcript-update", 2));
    selection_->finish();
    ended();
    const auto updates = events_->named("transcript-update");
    EXPECT_NEAR(updates[0].payload["audio_start_time"].get<double>(), 12.0, 1e-9);
    EXPECT_NEAR(updates[0].payload["audio_end_time"].get<double>(), 13.0, 1e-9);  // 12.0 + 16000 / 16 kHz
    EXPECT_NEAR(updates[1].payload["audio_end_time"].get<double>(), 14.5,
                1e-9);  // 15.0 lowered to the audio sent
    EXPECT_NEAR(updates[1].payload["duration"].get<double>(), 1.5, 1e-9);
}

TEST_F(StreamingLoop, CancellingStopsWithoutEndStepsAndTheLeaseCancelsTheSession) {
    start(json::array({json::object()}));
    selection_->feed(block(0), false, true);
    ASSERT_TRUE(wait_read("audio", 1));
    cancel_.cancel();
    ended();
    ASSERT_TRUE(wait_read("cancel", 1));
    EXPECT_EQ(read_of_type("cancel").size(), 1u) << "only the lease's cancel, no end step";
    EXPECT_EQ(read_of_type("cancel")[0]["session_id"], read_of_type("start")[0]["session_id"]);
    EXPECT_TRUE(events_->named("transcription-error").empty());
    EXPECT_FALSE(selection_->stopped());
}

TEST_F(StreamingLoop, ASecondUtteranceWaitsForTheFirstFinal) {
    start(json::array(
        {json{{"finish",
               {json{{"after", 0.3},
                     {"send", {{"session_id", "$session"}, {"type", "final"}, {"text", "First one"}}}}}}},
         json{{"finish", {final_reply("Second one")}}}}));
    selection_->feed(block(0), false, true);
    auto first_end = block(1);
    first_end.samples.clear();
    selection_->feed(first_end, true, false);
    for (int i = 2; i < 5; ++i) selection_->feed(block(i), false, true);  // held back meanwhile
    auto second_end = block(5);
    second_end.samples.clear();
    selection_->feed(second_end, true, false);
    ASSERT_TRUE(events_->wait_for("transcript-update", 2));
    selection_->finish();
    ended();
    EXPECT_EQ(texts(), (std::vector<std::string>{"First one", "Second one"}));

    // In the fake's own order: the first "final" went out before the second "start" came in, and
    // the first session got only its own chunk.
    const auto records = fake_.records();
    std::optional<std::size_t> final_sent, second_start;
    std::string first_id;
    std::size_t first_audio = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].contains("sent") &&
            json::parse(records[i]["sent"].get<std::string>())["type"] == "final" && !final_sent)
            final_sent = i;
        if (!records[i].contains("read")) continue;
        auto v = json::parse(records[i]["read"].get<std::string>());
        if (v["type"] == "start" && first_id.empty())
            first_id = v["session_id"];
        else if (v["type"] == "start")
            second_start = i;
        if (v["type"] == "audio" && v["session_id"] == first_id) ++first_audio;
    }
    ASSERT_TRUE(final_sent && second_start);
    EXPECT_LT(*final_sent, *second_start);
    EXPECT_EQ(first_audio, 1u);
    EXPECT_EQ(read_of_type("audio").size(), 4u);
}

TEST_F(StreamingLoop, RevisedCommittedTextStopsStreamingWithOneErrorAndCancelsTheSession) {
    start(json::array(
        {json{{"audio#0", {text_reply("Hello. Wor")}}, {"audio#1", {text_reply("Hallo. World")}}}}));
    selection_->feed(block(0), false, true);
    ASSERT_TRUE(events_->wait_for("transcript-update", 1));
    selection_->feed(block(1), false, true);
    ended();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Hello."}));
    const auto errors = events_->named("transcription-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].payload.dump(),
        R"({"actionable":true,"error":"Voxtral revised already committed text; streaming canceled.","phase":"active","userMessage":"Voxtral revised already committed text; streaming canceled."})");
    EXPECT_TRUE(selection_->stopped());
    ASSERT_TRUE(wait_read("cancel", 1));
    const std::string id = read_of_type("start")[0]["session_id"];
    for (const auto& c : read_of_type("cancel")) EXPECT_EQ(c["session_id"], id);
    // The pipeline's next feed is dropped.
    selection_->feed(block(2), false, true);
    EXPECT_EQ(selection_->pending_samples().load(), 0u);
}

TEST_F(StreamingLoop, FailuresAreReportedOnceWithTheirText) {
    struct Case {
        const char* name;
        json sessions;
        bool prepared;
        bool finish_after_audio;
        const char* error;
    };
    const Case cases[] = {
        {"empty slot", json::array(), false, false, NOT_PREPARED_LOOP_MESSAGE},
        {"death", json::array({json{{"audio#0", {json{{"exit", 3}}}}}}), true, false, EXITED_MESSAGE},
        {"no final", json::array({json::object()}), true, true, FINAL_TIMEOUT_MESSAGE},
        {"error value", json::array({json{{"audio#0", {send({{"type", "error"}})}}}}), true, false,
         RECOGNITION_FAILED_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_ = std::make_shared<EventRecorder>();
        shutdown();
        if (c.prepared) {
            fake_.write(json{{"sessions", c.sessions}});
            fake_.set_env();
            ASSERT_TRUE(ensure_ready(480));
        }
        run(false, {std::chrono::milliseconds(300), std::chrono::seconds(30), std::chrono::milliseconds(50)});
        if (c.prepared) {
            selection_->feed(block(0), false, true);
            if (c.finish_after_audio) selection_->finish();
        }
        ended();
        const auto errors = events_->named("transcription-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].payload["error"], c.error);
        EXPECT_EQ(errors[0].payload["userMessage"], c.error);
        EXPECT_TRUE(selection_->stopped());
    }
}

TEST_F(StreamingLoop, UnknownSpeakersAreCorrectedOnceTheTimelineDecides) {
    start(json::array({json{{"audio#0", {text_reply("One. ")}},
                            {"audio#1", {text_reply("One. Two. ")}},
                            {"finish", {final_reply("One. Two. ")}}},  // adds nothing: no update
                       json{{"audio#0", {text_reply("Hi. ")}}, {"finish", {final_reply("Hi. ")}}}}),
          false,
          {std::chrono::milliseconds(5000), std::chrono::milliseconds(500), std::chrono::milliseconds(50)});
    auto timeline = std::make_shared<audio::diarization::SpeakerTimeline>("system");
    auto system_block = [&](int i) {
        auto c = block(i, audio::DeviceType::System);
        c.speaker_timeline = timeline;
        return c;
    };
    auto updates = [&] { return events_->named("transcript-update"); };
    auto corrections = [&] { return events_->named("transcript-source-update"); };

    // Not final yet: published as "system", corrected once the timeline passes the piece's end.
    selection_->feed(system_block(0), false, true);
    ASSERT_TRUE(events_->wait_for("transcript-update", 1));
    EXPECT_EQ(updates()[0].payload["source"], "system");
    timeline->add_segment({0.0, 0.015, "S1", 0.9f});
    timeline->record_progress(0.015);
    ASSERT_TRUE(events_->wait_for("transcript-source-update", 1));
    EXPECT_EQ(corrections()[0].payload.dump(), json({{"recording_session_id", "rec-1"},
                                                     {"sequence_id", updates()[0].payload["sequence_id"]},
                                                     {"source", "system:S1"}})
                                                   .dump());

    // The next piece ends past what is final; the timeline closes first: ":unknown".
    selection_->feed(system_block(1), false, true);
    ASSERT_TRUE(events_->wait_for("transcript-update", 2));
    EXPECT_EQ(updates()[1].payload["source"], "system");
    timeline->close();
    ASSERT_TRUE(events_->wait_for("transcript-source-update", 2));
    EXPECT_EQ(corrections()[1].payload["source"], "system:unknown");
    EXPECT_EQ(corrections()[1].payload["sequence_id"], updates()[1].payload["sequence_id"]);

    // A timeline that decides only after the attribution limit: no correction, not even at the
    // loop's last attribution pass.
    auto late = std::make_shared<audio::diarization::SpeakerTimeline>("mic");
    auto mic = block(1);
    mic.speaker_timeline = late;
    selection_->feed(mic, false, true);
    ASSERT_TRUE(events_->wait_for("transcript-update", 3));
    EXPECT_EQ(updates()[2].payload["source"], "mic");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the 500 ms limit
    late->add_segment({0.0, 1.0, "S2", 0.9f});
    late->record_progress(1.0);
    selection_->finish();
    ended();
    EXPECT_EQ(corrections().size(), 2u);
    EXPECT_EQ(updates().size(), 3u);
    EXPECT_TRUE(events_->named("transcription-error").empty());
}

TEST(StableText, CommitsUpToTheLastSentenceEnd) {
    struct Case {
        const char* text;
        bool final;
        std::optional<std::string> piece;
    };
    const Case cases[] = {
        {"We met Dr. Smith", false, std::nullopt},
        {"We met Dr. Smith today. And", false, "We met Dr. Smith today."},
        {"See J. Doe", false, std::nullopt},
        {"See J. Doe. More", false, "See J. Doe."},
        {"Room 5. Next", false, "Room 5."},
        {"E.g. this", false, std::nullopt},
        {"Done!", false, std::nullopt},  // nothing follows the mark yet
        {"Done! Yes? No", false, "Done! Yes?"},
        {"你好。 再见", false, "你好。"},
        {"Mid sentence", true, "Mid sentence"},
        {"   ", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StableText s;
        auto got = s.take(c.text, c.final);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.piece);
    }
    StableText s;
    ASSERT_EQ(*s.take("Hello. Wor", false), std::optional<std::string>("Hello."));
    EXPECT_EQ(s.committed, "Hello.");
    ASSERT_EQ(*s.take("Hello. World", true), std::optional<std::string>("World"));
    EXPECT_EQ(s.committed, "Hello. World");
    EXPECT_EQ(s.take("Hello.", false).error(), REVISED_MESSAGE);
    EXPECT_EQ(s.take("Hallo. World", false).error(), REVISED_MESSAGE);
}

}  // namespace
}  // namespace qv::voxtral_engine
