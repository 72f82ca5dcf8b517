// The translation settings commands and the readiness checks of a recording start, over a
// settings folder, a scripted model and recorded outputs.
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture/backend_config.hpp"
#include "audio/diarization/diarization_client.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "support/live_fakes.hpp"
#include "support/scripted_audio_host.hpp"
#include "translation/commands.hpp"
#include "translation/needs.hpp"
#include "translation/readiness.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::translation::commands {
namespace {

using namespace std::chrono_literals;

// The recording flag belongs to the whole process, so it is cleared after each test; left set, it
// would make engine changes in a later test look like changes during a recording.
struct TranslationSettingsCommands : test::LiveTranslationFixture {
    void TearDown() override {
        audio::IS_RECORDING.store(false);
        LiveTranslationFixture::TearDown();
    }
    // Reads the record back from the stores, so the tests compare what was persisted and not what
    // a command returned.
    TranslationSettings stored() { return load_translation_settings(*stores); }
};

TEST_F(TranslationSettingsCommands, AFreshHomeReadsTheDefaultsAndWarmsNothing) {
    EXPECT_EQ(get_translation_settings(app), TranslationSettings{});
    EXPECT_TRUE(model->requests().empty());
    EXPECT_TRUE(outs->prewarmed().empty());
    EXPECT_EQ(outs->prepares(), 1);  // the route is re-applied
}

TEST_F(TranslationSettingsCommands, AnInvalidRecordIsRefusedWithTheBareRuleMessage) {
    auto s = TranslationSettings{};
    // 500 lies between the two accepted delays, which shows that the rule is a choice of two
    // values and not a range.
    s.voxtral_delay_ms = 500;
    auto r = set_translation_settings(app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Voxtral recognition delay must be 480 or 960 ms.");
}

TEST_F(TranslationSettingsCommands, AnEngineChangeWhileRecordingIsRefusedAndStoresNothing) {
    audio::IS_RECORDING.store(true);
    auto s = TranslationSettings{};
    s.voxtral_delay_ms = 960;
    s.vocabulary = "Quorvantelix";
    auto r = set_translation_settings(app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENGINE_CHANGE_WHILE_RECORDING);
    // The refusal covers the whole record: the vocabulary sent along with the new delay is not
    // stored either.
    EXPECT_EQ(stored(), TranslationSettings{});
    // A vocabulary change alone is accepted while recording and cancels no speech.
    s.voxtral_delay_ms = 480;
    ASSERT_TRUE(set_translation_settings(app, s));
    EXPECT_EQ(stored().vocabulary, "Quorvantelix");
    // The accepted vocabulary reaches the engine at once, without waiting for the recording to
    // end.
    EXPECT_EQ(engine::glossary(), "Quorvantelix");
    EXPECT_EQ(outs->cancels.load(), 0);
}

TEST_F(TranslationSettingsCommands, TheSameRecordAgainTakesNoEngineLockAndCancelsNoSpeech) {
    auto s = translating();
    store(s);
    // The engine lock is held elsewhere: a command that wanted it would wait for ever.
    auto held = audio::try_acquire_engine_lifecycle_lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(set_translation_settings(app, s));
    EXPECT_EQ(outs->cancels.load(), 0);
    // An unchanged record still goes to the outputs: the route is prepared once and the spoken
    // setting is passed on, but pending speech is left alone.
    EXPECT_EQ(outs->prepares(), 1);
    EXPECT_EQ(outs->spoken_settings(), std::vector<bool>{false});
}

TEST_F(TranslationSettingsCommands, ASpokenChangeCancelsPendingSpeechAndIsApplied) {
    store(translating());
    auto s = translating();
    s.spoken_enabled = true;
    s.speaker_id_v2_enabled = false;
    ASSERT_TRUE(set_translation_settings(app, s));
    EXPECT_EQ(outs->cancels.load(), 1);
    EXPECT_EQ(outs->spoken_settings(), std::vector<bool>{true});
    // The speaker setting is copied to a process-wide flag, so the change takes effect outside the
    // stored record too.
    EXPECT_FALSE(audio::diarization::SPEAKER_ID_V2_ENABLED.load());
    ASSERT_EQ(outs->prewarmed().size(), 1u);
    EXPECT_EQ(outs->prewarmed()[0], (VoicePairs{{"en", "af_heart"}}));
}

TEST_F(TranslationSettingsCommands, ARefusedRouteCommitRestoresThePreviousRecord) {
    auto before = translating();
    store(before);
    // The outputs are scripted to refuse the route. The command must then undo its work, so the
    // old record, and not the one with "de", is found in the store afterwards.
    outs->commit_result = qv::unexpected(std::string("Output device 'Gone' is not available"));
    auto s = before;
    s.my_lang = "de";
    auto r = set_translation_settings(app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Output device 'Gone' is not available");
    EXPECT_EQ(stored(), before);
}

TEST_F(TranslationSettingsCommands, OriginalVoicesNeedIsolatedCaptureOutsideListenMode) {
    // The backend choice is shared by the whole process, as is listen mode below; both are put
    // back at the end for the tests that follow.
    audio::capture::backend_config().set(audio::capture::AudioCaptureBackend::ScreenCaptureKit);
    auto s = TranslationSettings{};
    s.original_audio_when_disabled = true;
    auto r = set_translation_settings(app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ORIGINAL_VOICES_NEED_ISOLATION);
    // The very record that was just refused is accepted once listen mode is on, so the isolation
    // rule depends on the mode and not on the settings alone.
    events::set_listen_mode(true);
    EXPECT_TRUE(set_translation_settings(app, s));
    events::set_listen_mode(false);
    audio::capture::backend_config().set(audio::capture::AudioCaptureBackend::CoreAudio);
}

struct Readiness : test::LiveTranslationFixture {};

TEST_F(Readiness, TranslationOffComparesOnly) {
    // The fixture's stored settings are the defaults, equal to the ones passed in, so the
    // comparison succeeds and nothing is left to warm.
    EXPECT_TRUE(readiness::warm_live_translation_ready(app, TranslationSettings{}));
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(Readiness, WarmsTheModelThenTheVoices) {
    auto s = translating();
    s.spoken_enabled = true;
    store(s);
    std::vector<std::chrono::milliseconds> voice_limits;
    // The scripted warm-up notes each limit it is given and reports a failure. The optional is
    // filled here, so the error inside it counts as the outcome of the warm-up and comes back
    // behind the "Selected voice is not ready" prefix.
    outs->voice_warmup = [&](std::chrono::milliseconds limit) {
        voice_limits.push_back(limit);
        return std::optional<expected<void, std::string>>(qv::unexpected(std::string("voice missing")));
    };
    auto r = readiness::warm_live_translation_ready(app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Selected voice is not ready: voice missing");
    // The model got its one short request although the voice failed afterwards, so a voice problem
    // does not skip the model's warm-up.
    ASSERT_EQ(model->requests().size(), 1u);
    EXPECT_EQ(model->requests()[0].system, "Reply with OK.");
    EXPECT_EQ(model->requests()[0].max_tokens, 16);
    EXPECT_EQ(voice_limits.size(), 1u);
}

TEST_F(Readiness, ASilentModelTimesOutWithinItsOwnLimit) {
    store(translating());
    // The model stays blocked for both calls below; what differs is which limit runs out first.
    // Here the model's 100 ms ends long before the overall 10 s, so the message names the model.
    model->block();
    auto r = readiness::warm_live_translation_ready(app, translating(), {10s, 100ms, 100ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Translation is not ready: Translation model warmup timed out; retry before recording.");
    // Under a shorter overall limit the whole preparation times out instead.
    auto overall = readiness::warm_live_translation_ready(app, translating(), {100ms, 10s, 10s});
    ASSERT_FALSE(overall);
    EXPECT_EQ(overall.error(), "Translation and voice preparation timed out. Retry before recording.");
}

TEST_F(Readiness, SettingsChangedMeanwhileRefuseTheStart) {
    store(translating());
    auto prepared = translating();
    // The stored record and the prepared one differ in the vocabulary alone, and that is enough
    // for a refusal: the comparison is not limited to the engine's own settings.
    prepared.vocabulary = "other";
    auto r = readiness::warm_live_translation_ready(app, prepared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Translation settings changed while preparing Voxtral. Retry with the current settings before "
              "recording.");
    // A change during the model warm-up is caught by the second comparison.
    model->block();
    // The order in this thread matters. Waiting for the model call proves that the first
    // comparison has passed, and storing before the release makes sure the second comparison meets
    // the changed record.
    std::thread change([&] {
        model->wait_calls(1);
        store(prepared);
        model->release();
    });
    auto during = readiness::warm_live_translation_ready(app, translating());
    // Joined ahead of the assertions, because a fatal one returns from the test and destroying a
    // thread that is still joinable ends the program.
    change.join();
    ASSERT_FALSE(during);
    EXPECT_NE(during.error().find("changed while preparing Voxtral"), std::string::npos);
}

TEST(CaptureFeedback, RefusesADuplexMicrophoneThatPlaysATranslatedVoice) {
    test::ScriptedAudioHost host;
    host.set_devices({test::endpoint("BlackHole 2ch", true), test::endpoint("BlackHole 2ch", false),
                      test::endpoint("Headset", true), test::endpoint("Speakers", false)});
    // The outgoing device is not set here, so the conflict below comes from its default,
    // "BlackHole 2ch".
    TranslationSettings s;
    s.enabled = true;
    s.spoken_enabled = true;
    EXPECT_EQ(
        readiness::capture_feedback_conflict(host, s, std::string("BlackHole 2ch")),
        "The microphone 'BlackHole 2ch' is where your translated voice is played, so the app would translate "
        "its own voice. Choose another microphone, or another output for the translated voice.");
    EXPECT_FALSE(readiness::capture_feedback_conflict(host, s, std::string("Headset")));
    // Without a named microphone there is nothing to compare, so no conflict is reported.
    EXPECT_FALSE(readiness::capture_feedback_conflict(host, s, std::nullopt));
    s.enabled = false;
    EXPECT_FALSE(readiness::capture_feedback_conflict(host, s, std::string("BlackHole 2ch")));
    s.enabled = true;
    // The other direction alone: the voice the user hears is sent to the device that also serves
    // as the microphone. That is a conflict too, with its own wording.
    s.spoken_enabled = false;
    s.inbound_spoken_enabled = true;
    s.inbound_output_device = "BlackHole 2ch";
    auto heard = readiness::capture_feedback_conflict(host, s, std::string("BlackHole 2ch"));
    ASSERT_TRUE(heard);
    EXPECT_NE(heard->find("the translated voice you hear"), std::string::npos);
}

// Each piece a recording's translation needs, missing on its own: what the user is told and what the
// recording goes without. The rest of the machine has everything.
TEST(TranslationNeeds, EachMissingPieceIsToldWithWhatTheRecordingGoesWithout) {
    // The defaults describe a machine that has everything; a case takes pieces away. `listable`
    // makes the device listing itself fail, which is not the same as an empty list.
    struct Machine {
        bool model = true, server = true;
        std::vector<std::string> devices{"BlackHole 2ch", "Headphones"};
        bool listable = true;
    };
    // `set` changes the complete starting point, `missing` holds the expected messages in order,
    // and the last three flags say whether the recording still translates, speaks outwards and
    // speaks to the user.
    struct Case {
        const char* name;
        std::function<void(TranslationSettings&, Machine&)> set;
        bool listen;
        std::vector<std::string> missing;
        bool translate, outbound, inbound;
    };
    // The losses are separate: a missing model stops the translation but leaves both speaking
    // flags as they were, a missing speech server silences both directions while translation goes
    // on, and a missing device or voice costs just the direction that uses it.
    const Case cases[] = {
        {"everything there", [](TranslationSettings&, Machine&) {}, false, {}, true, true, true},
        {"no model",
         [](TranslationSettings&, Machine& m) { m.model = false; },
         false,
         {std::string(needs::MODEL_MISSING)},
         false,
         true,
         true},
        {"no speech server",
         [](TranslationSettings&, Machine& m) { m.server = false; },
         false,
         {std::string(SPEECH_SERVER_MISSING)},
         true,
         false,
         false},
        {"no virtual device",
         [](TranslationSettings&, Machine& m) { m.devices = {"Headphones"}; },
         false,
         {fmt::format(fmt::runtime(needs::OUTBOUND_DEVICE_MISSING), "BlackHole 2ch")},
         true,
         false,
         true},
        {"the listening device unplugged",
         [](TranslationSettings&, Machine& m) { m.devices = {"BlackHole 2ch"}; },
         false,
         {fmt::format(fmt::runtime(needs::INBOUND_DEVICE_MISSING), "Headphones")},
         true,
         true,
         false},
        {"the system default output is never missing",
         [](TranslationSettings& s, Machine& m) {
             // An empty name stands for the system default, so the absence of "Headphones" from
             // the list is no loss.
             s.inbound_output_device.clear();
             m.devices = {"BlackHole 2ch"};
         },
         false,
         {},
         true,
         true,
         true},
        {"devices that cannot be listed are not called missing",
         [](TranslationSettings&, Machine& m) { m.listable = false; },
         false,
         {},
         true,
         true,
         true},
        {"no voice for Chinese",
         [](TranslationSettings& s, Machine&) { s.outbound_target_lang = "zh"; },
         false,
         {fmt::format(fmt::runtime(needs::NO_OUTBOUND_VOICE), "Chinese (Mandarin)")},
         true,
         false,
         true},
        {"listen mode needs neither the virtual device nor the user's voice",
         [](TranslationSettings& s, Machine& m) {
             // Outside listen mode each of these two changes would bring a message of its own.
             // Here neither is told, and outgoing speech is simply off.
             s.outbound_target_lang = "zh";
             m.devices = {"Headphones"};
         },
         true,
         {},
         true,
         false,
         true},
        {"no model and no server are both told",
         [](TranslationSettings&, Machine& m) {
             // The model is told before the server, and the server once, although both directions
             // lose their voice with it.
             m.model = false;
             m.server = false;
         },
         false,
         {std::string(needs::MODEL_MISSING), std::string(SPEECH_SERVER_MISSING)},
         false,
         false,
         false},
        {"spoken output off needs no server",
         [](TranslationSettings& s, Machine& m) {
             // With both directions silent the absent server is not reported, and translation
             // itself still goes ahead.
             s.spoken_enabled = s.inbound_spoken_enabled = false;
             m.server = false;
         },
         false,
         {},
         true,
         false,
         false},
        {"original voices on system-default devices",
         [](TranslationSettings& s, Machine& m) {
             // Original voices are asked for in place of a translation, so the absent model and
             // server go unmentioned. What stops them is the cleared listening device, since they
             // need both devices named.
             s.enabled = false;
             s.original_audio_when_disabled = true;
             s.inbound_output_device.clear();
             m.model = m.server = false;
         },
         false,
         {"Original voices are not available: Select explicit outgoing and listening devices for original "
          "audio; system defaults are not used."},
         false,
         false,
         false},
        {"translation off asks nothing of the machine",
         [](TranslationSettings& s, Machine& m) {
             // The starting settings still ask for speech in both directions, but with translation
             // off neither flag is granted and the absent pieces are not reported.
             s.enabled = false;
             m.model = m.server = false;
         },
         false,
         {},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and machine are built anew for each case, so no change carries over. The
        // outgoing device keeps its default, "BlackHole 2ch", which the machine's list contains.
        TranslationSettings s;
        s.enabled = true;
        s.spoken_enabled = s.inbound_spoken_enabled = true;
        s.inbound_output_device = "Headphones";
        Machine m;
        c.set(s, m);
        // The three answers are functions over `m`, so they give its state after `c.set` has
        // changed it.
        needs::Probe probe{[&] { return m.model; }, [&] { return m.server; },
                           [&]() -> expected<std::vector<std::string>, std::string> {
                               // An error instead of an empty list: an empty list would make both
                               // named devices look unplugged, whereas an unreadable one proves
                               // nothing about them.
                               if (!m.listable) return unexpected(std::string("no sound server"));
                               return m.devices;
                           }};
        const auto n = needs::check_translation_needs(s, c.listen, probe);
        EXPECT_EQ(n.missing, c.missing);
        EXPECT_EQ(n.translate, c.translate);
        EXPECT_EQ(n.speak_outbound, c.outbound);
        EXPECT_EQ(n.speak_inbound, c.inbound);
    }
}

}  // namespace
}  // namespace qv::translation::commands
