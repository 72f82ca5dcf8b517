// The live translation session over a scripted model and recorded outputs: sentences from
// fragments, one "translation-result" per sentence, the figures check with its retry, the feedback
// filter, voice matching, the backlog limit and the final drain.
#include <gtest/gtest.h>

#include <cmath>

#include "support/live_fakes.hpp"
#include "translation/dispatch.hpp"
#include "translation/events.hpp"
#include "translation/voice_match.hpp"

namespace qv::translation::events {
namespace {

using namespace std::chrono_literals;
using test::Spoken;

// Sentences go in through say(), jobs run on the two dispatch lanes, and the results come back
// through the fixture's recorder. A test therefore calls settle() before it reads results, or it
// races with the lanes.
struct LiveSession : test::LiveTranslationFixture {
    const std::string session = "rec-1";

    void start(const TranslationSettings& s) {
        store(s);
        begin_session(session);
    }
    // The id also serves as the fragment's time and ends its trace id: id 4 gives 4.0 and
    // "rec-1:4". With the default source the fragment counts as the user's microphone.
    void say(std::uint64_t id, const std::string& text, const std::string& source = "mic",
             bool excluded = true) {
        on_final_fragment(app, session, id, text, source, static_cast<double>(id), excluded,
                          session + ":" + std::to_string(id));
    }
    // Waits until every job queued so far on both lanes has run.
    void settle() {
        // Both drains are requested before either is waited for, and each carries the current
        // epoch. A failed ASSERT here only leaves settle(); the calling test goes on.
        auto in = dispatch::INBOUND().drain(outs->epoch.load());
        auto out = dispatch::OUTBOUND().drain(outs->epoch.load());
        ASSERT_TRUE(in.get());
        ASSERT_TRUE(out.get());
    }
    // Holds every result since the test began, also across restarted sessions, so tests with
    // several cases compare sizes or look at the last entry.
    std::vector<Json> results() const {
        std::vector<Json> out;
        for (auto& e : recorder->named("translation-result")) out.push_back(e.payload);
        return out;
    }
};

TEST_F(LiveSession, ASentenceGivesOneResultWithItsKeysInOrder) {
    start(translating());
    // The label and the quotes around the reply must be gone from the result, which is checked
    // below as plain "Hello everyone."
    model->script({std::string("Translation: \"Hello everyone.\"")});
    // No sentence end here, so the text waits; the full stop in the next fragment completes the
    // sentence, and the model gets both fragments as one request.
    say(4, "Bonjour");
    say(5, "à tous.");
    settle();
    auto got = results();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = got[0].begin(); it != got[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"recording_session_id", "segment_id", "segment_ids", "original",
                                              "translated", "target_lang", "source", "number_warning",
                                              "tts_voice"}));
    EXPECT_EQ(got[0]["recording_session_id"], "rec-1");
    // The sentence takes the id of its first fragment, while segment_ids lists both, here 4 and 5.
    EXPECT_EQ(got[0]["segment_id"], 4);
    EXPECT_EQ(got[0]["segment_ids"], Json::array({4, 5}));
    EXPECT_EQ(got[0]["original"], "Bonjour à tous.");
    EXPECT_EQ(got[0]["translated"], "Hello everyone.");
    EXPECT_EQ(got[0]["target_lang"], "en");
    EXPECT_EQ(got[0]["source"], "mic");
    EXPECT_EQ(got[0]["number_warning"], false);
    EXPECT_EQ(got[0]["tts_voice"], "af_heart");
    EXPECT_TRUE(outs->spoken().empty());  // spoken output is off
    ASSERT_EQ(model->requests().size(), 1u);
    EXPECT_EQ(model->requests()[0].user, "Bonjour à tous.");
    EXPECT_EQ(model->requests()[0].max_tokens, 512);
}

TEST_F(LiveSession, ContextHoldsTheEarlierSentencesOfTheSameDirectionOnly) {
    start(translating());
    say(1, "Salut.");
    // System audio is the other direction, so this sentence must not turn up in the context of the
    // third one, although it was spoken in between.
    say(2, "Hello.", "system:S1");
    say(3, "Merci.");
    settle();
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 3u);
    std::string third;
    // The request is found by its text and not by its position, because the two directions run on
    // separate lanes and may reach the model in either order.
    for (auto& r : requests)
        if (r.user.find("Merci.") != std::string::npos) third = r.user;
    EXPECT_NE(third.find("Salut."), std::string::npos);
    EXPECT_EQ(third.find("Hello."), std::string::npos);
}

TEST_F(LiveSession, AReplyDroppingAFigureIsRetriedOnceAndTheRestoredOneIsSpoken) {
    auto s = translating();
    s.my_lang = "en";
    s.target_lang = "fr";
    s.spoken_enabled = true;
    start(s);
    // The first reply lacks the 15 of the source, which sets off the retry; the second has it and
    // is accepted.
    model->script(
        {std::string("Nous avons progressé."), std::string("Nous avons progressé de 15 pour cent.")});
    say(1, "We grew by 15 percent.");
    settle();
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Only the retry's system prompt has the extra line, and it names the lost figure. The user
    // text stays the same, as checked below.
    EXPECT_EQ(requests[0].system.find("- CRITICAL:"), std::string::npos);
    EXPECT_NE(requests[1].system.find("- CRITICAL:"), std::string::npos);
    EXPECT_NE(requests[1].system.find("15"), std::string::npos);
    EXPECT_EQ(requests[1].user, requests[0].user);
    auto got = results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["translated"], "Nous avons progressé de 15 pour cent.");
    EXPECT_EQ(got[0]["number_warning"], false);
    auto spoken = outs->spoken();
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0].text, "Nous avons progressé de 15 pour cent.");
    EXPECT_EQ(spoken[0].lang, "fr");
    EXPECT_EQ(spoken[0].device, "BlackHole 2ch");
    EXPECT_EQ(spoken[0].kind, UtteranceKind::Outbound);
}

TEST_F(LiveSession, FiguresThatCannotBeVerifiedAreShownButNotSpoken) {
    auto s = translating();
    s.spoken_enabled = true;
    start(s);
    // In "dossier neuf" the word can mean "new" as well as nine, so the missing 9 proves nothing:
    // there is no retry, and the sentence is shown with a warning but not spoken.
    model->script({std::string("The new folder is ready.")});
    say(1, "le dossier neuf est prêt.");
    // A retry that fails drops the sentence altogether.
    model->script({std::string("We have."), qv::unexpected(std::string("server gone"))});
    say(2, "Nous avons 15 dossiers.");
    settle();
    // One request for the first sentence and two for the second, its first try and its retry.
    EXPECT_EQ(model->requests().size(), 3u);  // the first sentence is sent once
    auto got = results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["number_warning"], true);
    EXPECT_TRUE(outs->spoken().empty());
    // The failed retry is the recording's first translation failure: it is said once, after the figures.
    const auto warnings = outs->warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], NUMBERS_UNVERIFIED_MESSAGE);
    EXPECT_TRUE(warnings[1].starts_with("Live translation is not working: server gone.")) << warnings[1];
}

TEST_F(LiveSession, NothingComesFromAJobWhoseSessionEndedOrEpochMoved) {
    start(translating());
    // Holding the model keeps the job inside its call while the session ends. wait_calls() makes
    // sure the job has got that far; otherwise it might be dropped before it ever asked.
    model->block();
    say(1, "Bonjour.");
    ASSERT_TRUE(model->wait_calls(1));
    end_session();
    model->release();
    settle();
    EXPECT_TRUE(results().empty());

    begin_session(session);
    model->block();
    say(2, "Encore.");
    // The count runs on from the first half of the test, so this sentence's call is the second.
    ASSERT_TRUE(model->wait_calls(2));
    ++outs->epoch;  // spoken output was cancelled meanwhile
    model->release();
    // The job was queued under the epoch before the increment, so the drain asks for that one;
    // settle() would pass the new epoch.
    auto drained = dispatch::OUTBOUND().drain(outs->epoch.load() - 1);
    EXPECT_TRUE(drained.get());
    EXPECT_TRUE(results().empty());
}

TEST_F(LiveSession, The33rdWaitingSentenceIsRefusedWithTheBacklogMessage) {
    start(translating());
    model->block();
    // This sentence is already in the model's hands and so does not count as waiting. The next 32
    // fill the backlog without a warning, and id 33 is the first one refused.
    say(0, "Premier.");
    ASSERT_TRUE(model->wait_calls(1));
    for (std::uint64_t i = 1; i <= 32; ++i) say(i, "Phrase " + std::to_string(i) + " ici.");
    EXPECT_TRUE(outs->warnings().empty());
    say(33, "De trop.");
    EXPECT_EQ(outs->warnings(), std::vector<std::string>{std::string(BACKLOG_FULL_MESSAGE)});
}

TEST_F(LiveSession, TheFinalDrainGivesUpAtItsLimitBehindABlockedJob) {
    start(translating());
    EXPECT_FALSE(finish_session(app, "another-recording", 100ms));  // not this session: untouched
    model->block();
    say(1, "Bonjour.");
    ASSERT_TRUE(model->wait_calls(1));
    // The held job cannot finish within 200 ms, so the drain returns false and warns instead of
    // waiting on.
    EXPECT_FALSE(finish_session(app, session, 200ms));
    EXPECT_EQ(outs->warnings(), std::vector<std::string>{std::string(DRAIN_TIMEOUT_MESSAGE)});
    // Lets the held job end, so that it does not stay blocked after the test.
    model->release();
}

TEST_F(LiveSession, TheFinalDrainTranslatesPendingTextWithoutSpeakingIt) {
    auto s = translating();
    s.spoken_enabled = true;
    start(s);
    // The full stop follows a digit, so the text stays pending and settle() yields no result. Only
    // the final drain turns it into a sentence.
    say(1, "We grew by 15.");  // no sentence end yet
    settle();
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(finish_session(app, session, 10s));
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["original"], "We grew by 15.");
    // Spoken output is on, yet the drained sentence is only shown.
    EXPECT_TRUE(outs->spoken().empty());
}

TEST_F(LiveSession, OwnSpokenVoiceHeardAgainIsSuppressed) {
    // Two separate rules are covered. Microphone text is dropped when it matches something we
    // spoke, but only with spoken output on and listen mode off. System audio is dropped when it
    // includes our own playback (excluded is false) and that playback is running. Each emitted
    // case changes one of these conditions.
    const struct {
        const char* name;
        std::string source, text;
        bool excluded, outbound_playing, listen, spoken, emitted;
    } cases[] = {
        {"an echo on the microphone", "mic", "Hello again.", true, false, false, true, false},
        {"other speech on the microphone", "mic", "Something new.", true, true, false, true, true},
        {"system audio with our playback, while it plays", "system:S1", "Quelque chose.", false, true, false,
         true, false},
        {"system audio without our playback", "system:S1", "Quelque chose.", true, true, false, true, true},
        {"system audio after playback ended", "system:S1", "Quelque chose.", false, false, false, true, true},
        {"an echo with spoken output off", "mic", "Hello again.", true, true, false, false, true},
        {"an echo in listen mode", "mic", "Hello again.", true, true, true, true, true},
    };
    {
        // The echoes are shared with the lanes' threads, so they are set under the lock.
        std::lock_guard lock(outs->mu);
        outs->echoes = {"Hello again."};
    }
    // Goes on counting across the cases, so no segment id is used twice although the session id
    // stays the same.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        auto s = translating();
        s.spoken_enabled = c.spoken;
        set_listen_mode(c.listen);
        outs->outbound_active = c.outbound_playing;
        start(s);
        const auto before = results().size();
        say(++id, c.text, c.source, c.excluded);
        settle();
        // The difference is taken because results of earlier cases are still in the recorder.
        EXPECT_EQ(results().size() - before, c.emitted ? 1u : 0u) << c.name;
    }
    set_listen_mode(false);
}

TEST_F(LiveSession, AutoMatchingSpeaksTheMatchedVoice) {
    auto s = translating();
    s.spoken_enabled = true;
    s.auto_match_voice = true;
    s.speaker_voice_overrides = {{session + ":mic", "ff_siwis"}};  // French voice for English: ignored
    start(s);
    // One second of a 120 Hz sine at 16 kHz, a low pitch that should lead to am_adam instead of
    // the af_heart seen without matching.
    std::vector<float> low(16000);
    for (std::size_t i = 0; i < low.size(); ++i)
        low[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 120 * i / 16000.0));
    // The voice is observed before the sentence is said, under the same session and source, so
    // that a match is there when the result is built.
    for (int i = 0; i < 2; ++i)
        voice_match::observe(session, "mic",
                             voice_match::analyze_pitch_with_spans(low.data(), low.size(), 16000));
    say(1, "Bonjour.");
    settle();
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0]["tts_voice"], "am_adam");
    auto spoken = outs->spoken();
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0].voice, "am_adam");
}

// In a meeting the microphone is the user's (translated for the others) and system audio the others'
// (translated for the user); in listen mode both are voices the user listens to, so both take the
// "I hear" language. Listen mode speaks only the system audio's translation to the user: the
// microphone would hear a translation played in the room.
TEST_F(LiveSession, ListenModeTranslatesEverySourceIntoTheUsersLanguage) {
    // An empty spoken means that the translation is shown but nothing is played.
    const struct {
        bool listen;
        const char* source;
        const char* from;
        const char* to;
        std::optional<UtteranceKind> spoken;
    } cases[] = {
        {false, "mic", "fr", "es", UtteranceKind::Outbound},
        {false, "system:S1", "en", "de", UtteranceKind::Inbound},
        {true, "mic", "en", "de", std::nullopt},
        {true, "mic:unknown", "en", "de", std::nullopt},
        {true, "system", "en", "de", UtteranceKind::Inbound},
    };
    auto s = translating();  // I speak fr, they speak en
    // With fr, en, es and de all different, a mix-up of the two directions, or of source and
    // target, shows in the prompt and in target_lang.
    s.outbound_target_lang = "es";
    s.inbound_target_lang = "de";
    s.spoken_enabled = true;
    s.inbound_spoken_enabled = true;
    s.inbound_tts_voice = "native_de_anna";
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.listen ? " in listen mode" : " in a meeting"));
        set_listen_mode(c.listen);
        start(s);
        const auto before_spoken = outs->spoken().size();
        model->script({std::string("Translated.")});
        say(++id, "Une phrase.", c.source);
        settle();
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(results().empty());
        EXPECT_EQ(results().back()["target_lang"], c.to);
        // The prompt must name the pair in order, as in the name for "fr", then " to ", then the
        // name for "es".
        EXPECT_NE(model->requests().back().system.find(engine::lang_name(c.from) + " to " +
                                                       engine::lang_name(c.to)),
                  std::string::npos)
            << model->requests().back().system;
        auto spoken = outs->spoken();
        // Here c.spoken asks whether a kind is set at all, not which one; the kind is compared
        // below.
        ASSERT_EQ(spoken.size(), before_spoken + (c.spoken ? 1 : 0));
        if (!c.spoken) continue;
        EXPECT_EQ(spoken.back().kind, *c.spoken);
        EXPECT_EQ(spoken.back().lang, c.to);
    }
    set_listen_mode(false);
}

TEST_F(LiveSession, TranslationOffProducesNothing) {
    // Default settings leave translation off, and then the model is not even asked.
    start(TranslationSettings{});
    say(1, "Bonjour.");
    settle();
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(model->requests().empty());
}

}  // namespace
}  // namespace qv::translation::events
