// The translation settings record: its JSON form both ways, validation in rule order, the store
// file through a folder of store files, and the voices it warms.
#include "translation/settings.hpp"

#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"
#include "support/test_env.hpp"

namespace qv::translation {
namespace {

namespace fs = std::filesystem;

// Expected text of an untouched record, compared as text and not as parsed values, so a reordered
// key, a dropped null or a changed default each fails the comparison. The key order matters beyond
// looks: the array form tested below assigns its values to fields by this same position.
constexpr const char* DEFAULTS_JSON =
    R"({"enabled":false,"original_audio_when_disabled":false,"my_lang":"fr","target_lang":"en",)"
    R"("outbound_target_lang":null,"inbound_target_lang":null,"spoken_enabled":false,"tts_voice":"af_heart",)"
    R"("output_device":"BlackHole 2ch","inbound_spoken_enabled":false,"inbound_tts_voice":"ff_siwis",)"
    R"("inbound_output_device":"","speaker_id_v2_enabled":true,"translation_model":"auto",)"
    R"("live_asr_engine":"standard","voxtral_delay_ms":480,"vocabulary":"","auto_match_voice":false,)"
    R"("speaker_voice_overrides":{},"speech_catch_up":false})";

// GoogleTest builds a new fixture object for each test, so the folder and the store object are set
// up anew each time. folder must stay declared before stores, because members are initialised in
// declaration order and the lambda reads folder through this whenever it is called.
struct Store : ::testing::Test {
    fs::path folder = qv::test::make_temp_dir("translation-settings");
    audio::recording::FolderStoreFiles stores{[this] { return std::optional<fs::path>(folder); }};
    fs::path file() const { return folder / SETTINGS_STORE_FILE; }
    // Pastes the text in unparsed under the "settings" key, so a test can store a value that the
    // validator would refuse or that carries foreign keys.
    void store_value(const std::string& value_json) {
        qv::test::write_file(file(), std::string(R"({"settings":)") + value_json + "}");
    }
    // Reads the file directly instead of going through the loader, so checks on what was saved
    // don't depend on the decoding under test.
    Json stored() const { return Json::parse(qv::test::read_file(file()))["settings"]; }
};

TEST_F(Store, WithoutAFileOrAKeyLoadingGivesTheDefaults) {
    EXPECT_EQ(json::dump(encode_translation_settings(load_translation_settings(stores))), DEFAULTS_JSON);
    // The file now exists and parses but has no "settings" key, which must count as nothing
    // stored, not as an error.
    qv::test::write_file(file(), R"({"other":1})");
    EXPECT_EQ(load_translation_settings(stores), TranslationSettings{});
}

TEST_F(Store, AnUndecodableValueLoadsTheDefaultsWithAWarning) {
    // Each content is readable JSON up to one fault. The repeats cover three depths: a field of
    // the record, a key inside the overrides, and the top-level "settings" key itself. In that
    // last case the first value would decode on its own, yet the whole file still falls back to
    // defaults.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"settings":{"enabled":true}})", "missing field `my_lang`"},
        {R"({"settings":{"enabled":true,"my_lang":"de","target_lang":"en","my_lang":"it"}})",
         "duplicate field `my_lang`"},
        {R"({"settings":{"enabled":true,"my_lang":"de","target_lang":"en",)"
         R"("speaker_voice_overrides":{"a":"af_heart","a":"am_adam"}}})",
         "duplicate field `a`"},
        {R"({"settings":{"enabled":true,"my_lang":"de","target_lang":"en"},"settings":{"enabled":false}})",
         "duplicate field `settings`"},
    };
    for (const auto& [content, error] : cases) {
        qv::test::write_file(file(), content);
        // A new store object per case keeps one case from depending on anything an earlier one
        // left behind. The capture below is also scoped to the loop body, so a warning from one
        // case can't satisfy the check of the next.
        audio::recording::FolderStoreFiles fresh{[this] { return std::optional<fs::path>(folder); }};
        qv::test::StderrCapture capture;
        EXPECT_EQ(load_translation_settings(fresh), TranslationSettings{}) << content;
        EXPECT_NE(capture.text().find(std::string("Failed to deserialize translation settings: ") + error +
                                      ", using defaults"),
                  std::string::npos)
            << content << "\n"
            << capture.text();
    }
}

TEST_F(Store, AnExtraKeyLoadsAndTheNextSaveWritesTheTwentyKeysOnly) {
    store_value(R"({"enabled":true,"my_lang":"de","target_lang":"en","voxtral_delay_ms":720,"foo":1})");
    TranslationSettings loaded = load_translation_settings(stores);
    EXPECT_TRUE(loaded.enabled);
    EXPECT_EQ(loaded.my_lang, "de");
    EXPECT_EQ(loaded.voxtral_delay_ms, 720u) << "loading does not validate";
    // 720 was good enough to load, but saving does validate and accepts only 480 or 960, so the
    // value has to be corrected before the save can succeed.
    loaded.voxtral_delay_ms = 960;
    ASSERT_TRUE(save_translation_settings(stores, loaded));
    // Saving replaces the whole value with a fresh encoding and doesn't merge into what was there:
    // the three required keys, the delay and "foo" go in, and the full set of fields without "foo"
    // comes out.
    const Json saved = stored();
    EXPECT_EQ(saved.size(), 20u);
    EXPECT_FALSE(saved.contains("foo"));
    EXPECT_EQ(saved, encode_translation_settings(loaded));
    EXPECT_EQ(load_translation_settings(stores), loaded);
}

// Languages the program cannot translate, written into the file by hand or by another version, are
// not shown or used: each takes its default with a warning, and the record can be saved again at once.
TEST_F(Store, UnsupportedLanguagesInTheFileTakeTheirDefaultsAndTheRecordSavesAgain) {
    // Three of the four languages are unsupported. The two required ones have a default language
    // to fall back to, while the optional outbound one falls back to being unset.
    store_value(R"({"enabled":true,"my_lang":"xx","target_lang":"ja","outbound_target_lang":"ko",)"
                R"("inbound_target_lang":"de","live_asr_engine":"voxtral"})");
    qv::test::StderrCapture capture;
    TranslationSettings loaded = load_translation_settings(stores);
    EXPECT_EQ(loaded.my_lang, "fr");
    EXPECT_EQ(loaded.target_lang, "en");
    EXPECT_EQ(loaded.outbound_target_lang, std::nullopt);
    EXPECT_EQ(loaded.inbound_target_lang, "de") << "a supported language is kept";
    EXPECT_EQ(loaded.live_asr_engine, "voxtral");
    for (const char* line : {"Unsupported my_lang 'xx' in the translation settings, using 'fr'",
                             "Unsupported target_lang 'ja' in the translation settings, using 'en'",
                             "Unsupported outbound_target_lang 'ko'"})
        EXPECT_NE(capture.text().find(line), std::string::npos) << line << "\n" << capture.text();
    // A supported language goes in the field that was just cleared. The save passes only because
    // loading already replaced 'xx' and 'ja' in the record; validation would otherwise refuse
    // them.
    loaded.outbound_target_lang = "es";
    EXPECT_TRUE(save_translation_settings(stores, loaded));
}

TEST_F(Store, SavingAnInvalidRecordLeavesTheFileUnchanged) {
    store_value(R"({"enabled":false,"my_lang":"fr","target_lang":"en"})");
    // Taken as raw text, so even a rewrite with equal content but other formatting or added
    // default keys would show up as a change.
    const std::string before = qv::test::read_file(file());
    TranslationSettings s;
    s.voxtral_delay_ms = 720;
    // A refused save returns the validator's message behind a fixed prefix, and validation has to
    // come before any write for the comparison below to hold.
    auto saved = save_translation_settings(stores, s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Invalid translation settings: Voxtral recognition delay must be 480 or 960 ms.");
    EXPECT_EQ(qv::test::read_file(file()), before);
}

// Malformed values are refused, not replaced by defaults. 4294967296 is one more than the largest
// unsigned 32-bit number, so it must be reported and not wrap round to 0. The last array has 21
// values for 20 fields; its expected text is empty, which find matches in any message, so only the
// refusal itself is checked there.
TEST(SettingsJson, DecodingRefusesRepeatsWrongTypesAndTooManyValues) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"enabled":true,"enabled":false,"my_lang":"fr","target_lang":"en"})",
         "duplicate field `enabled`"},
        {R"({"enabled":true,"my_lang":"fr"})", "missing field `target_lang`"},
        {R"({"enabled":"yes","my_lang":"fr","target_lang":"en"})", "invalid type"},
        {R"({"enabled":true,"my_lang":"fr","target_lang":"en","voxtral_delay_ms":-1})", "invalid value"},
        {R"({"enabled":true,"my_lang":"fr","target_lang":"en","voxtral_delay_ms":4294967296})",
         "invalid value"},
        {R"({"enabled":true,"my_lang":"fr","target_lang":"en","speaker_voice_overrides":{"a":1}})",
         "invalid type"},
        {R"({"enabled":true,"my_lang":"fr","target_lang":"en","speaker_voice_overrides":[]})",
         "invalid type"},
        {"[true,false]", "missing field `my_lang`"},
        {"[true,false,\"fr\",\"en\",null,null,false,\"a\",\"b\",false,\"c\",\"\",true,\"auto\",\"standard\","
         "480,"
         "\"\",false,{},false,1]",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_translation_settings_text(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
}

TEST(SettingsJson, AnArrayOfLeadingValuesTakesTheDefaultsForTheRest) {
    // Values go to fields by position: the null leaves the outbound language unset and "it" lands
    // in the sixth field, the inbound language. The fourth value is the last required one, so an
    // array may stop anywhere after it.
    auto decoded = decode_translation_settings_text(R"([true,true,"de","es",null,"it"])");
    ASSERT_TRUE(decoded) << decoded.error();
    TranslationSettings want;
    want.enabled = want.original_audio_when_disabled = true;
    want.my_lang = "de";
    want.target_lang = "es";
    want.inbound_target_lang = "it";
    EXPECT_EQ(*decoded, want);
}

TEST(SettingsJson, EncodingSortsTheOverridesAndRoundTrips) {
    TranslationSettings s;
    s.outbound_target_lang = "de";
    // Listed out of order on purpose. The encoded keys must come out sorted, "s1:mic" before
    // "s1:system:S1" before "s1:system:S2", so equal records give equal text.
    s.speaker_voice_overrides = {
        {"s1:system:S2", "am_adam"}, {"s1:mic", "ff_siwis"}, {"s1:system:S1", "ef_dora"}};
    const Json j = encode_translation_settings(s);
    EXPECT_EQ(json::dump(j["speaker_voice_overrides"]),
              R"({"s1:mic":"ff_siwis","s1:system:S1":"ef_dora","s1:system:S2":"am_adam"})");
    EXPECT_EQ(j["outbound_target_lang"], "de");
    auto back = decode_translation_settings(j);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(SettingsValidation, TheFirstBrokenRuleGivesTheMessage) {
    const std::string list = "(supported: fr, en, es, de, it, pt, ar, ru, zh)";
    std::map<std::string, std::string> too_many;
    for (int i = 0; i < 129; ++i) too_many["s:system:S" + std::to_string(i)] = "af_heart";
    std::map<std::string, std::string> enough(too_many);
    // Dropping one of the 129 entries leaves 128, the largest number accepted, so the two maps sit
    // on either side of the limit.
    enough.erase(enough.begin());
    struct Case {
        const char* what;
        std::function<void(TranslationSettings&)> change;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"capital engine", [](auto& s) { s.live_asr_engine = "Standard"; },
         "Choose Standard or Voxtral for meeting recognition. / Choisissez Standard ou Voxtral pour la "
         "reconnaissance."},
        {"delay with standard engine", [](auto& s) { s.voxtral_delay_ms = 720; },
         "Voxtral recognition delay must be 480 or 960 ms."},
        {"hi with voxtral is rule 4",
         [](auto& s) {
             // Shows the rule order together with the next case: "hi" gets past the Voxtral
             // language rule and is stopped by the general my_lang rule after it.
             s.live_asr_engine = "voxtral";
             s.my_lang = "hi";
         },
         "Unsupported my_lang 'hi' " + list},
        {"nl target with voxtral",
         [](auto& s) {
             s.live_asr_engine = "voxtral";
             // "sv" is missing from the supported list too, but the message is Voxtral's, so that
             // rule must run before the general target_lang rule.
             s.target_lang = "sv";
         },
         "Voxtral does not support one of the selected spoken languages. / Voxtral ne prend pas en charge "
         "l\u2019une des langues parl\u00e9es s\u00e9lectionn\u00e9es."},
        {"ru with voxtral",
         [](auto& s) {
             s.live_asr_engine = "voxtral";
             s.my_lang = "ru";
             s.voxtral_delay_ms = 960;
         },
         ""},
        {"target", [](auto& s) { s.target_lang = "ja"; }, "Unsupported target_lang 'ja' " + list},
        {"outbound", [](auto& s) { s.outbound_target_lang = "ja"; },
         "Unsupported outbound_target_lang 'ja' " + list},
        {"inbound", [](auto& s) { s.inbound_target_lang = "EN"; },
         "Unsupported inbound_target_lang 'EN' " + list},
        {"native voice elsewhere", [](auto& s) { s.tts_voice = "native_de_anna"; },
         "Native voice 'native_de_anna' does not support output language 'en'."},
        {"native inbound voice",
         [](auto& s) {
             s.inbound_tts_voice = "native_fr_thomas";
             // With no inbound_target_lang set, inbound speech is in my_lang, so changing that to
             // German is what makes the French native voice wrong.
             s.my_lang = "de";
         },
         "Native voice 'native_fr_thomas' does not support output language 'de'."},
        {"plain voice in another language",
         [](auto& s) {
             s.tts_voice = "ff_siwis";
             // Only native voices are tied to a language. Here a plain voice passes with another
             // language, and even the unknown name "x" is accepted.
             s.inbound_tts_voice = "x";
         },
         ""},
        {"128 overrides", [&](auto& s) { s.speaker_voice_overrides = enough; }, ""},
        {"129 overrides", [&](auto& s) { s.speaker_voice_overrides = too_many; },
         "Invalid speaker voice override."},
        {"256-byte key",
         [](auto& s) {
             // The key length limit is inclusive: 256 bytes pass and 257 don't.
             s.speaker_voice_overrides = {{std::string(256, 'k'), "af_heart"}};
         },
         ""},
        {"257-byte key",
         [](auto& s) {
             s.speaker_voice_overrides = {{std::string(257, 'k'), "af_heart"}};
         },
         "Invalid speaker voice override."},
        {"empty key",
         [](auto& s) {
             s.speaker_voice_overrides = {{"", "af_heart"}};
         },
         "Invalid speaker voice override."},
        {"unknown voice",
         [](auto& s) {
             // Voices in overrides are held to a stricter rule than the two main voice fields,
             // which accept unknown plain names.
             s.speaker_voice_overrides = {{"s:mic", "zm_yunxi"}};
         },
         "Invalid speaker voice override."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TranslationSettings s;
        c.change(s);
        auto valid = validate(s);
        if (c.error.empty())
            EXPECT_TRUE(valid) << valid.error();
        else
            EXPECT_EQ(valid ? std::string("valid") : valid.error(), c.error);
    }
}

TEST(VoicesToPrewarm, FollowTheSpokenDirectionsAndTheMatchingPairs) {
    using V = std::vector<LanguageVoice>;
    TranslationSettings s;
    s.spoken_enabled = s.inbound_spoken_enabled = s.auto_match_voice = true;
    // All the speech switches are on, so the empty list shows that the main enabled switch
    // overrides them.
    EXPECT_EQ(voices_to_prewarm(s), V{}) << "translation off";
    s.enabled = true;
    // The chosen voices come first, outbound then inbound, followed by the other voice of each
    // language's matching pair. Without auto_match_voice there would be no reason to warm the last
    // two.
    EXPECT_EQ(voices_to_prewarm(s),
              (V{{"en", "af_heart"}, {"fr", "ff_siwis"}, {"en", "am_adam"}, {"fr", "native_fr_thomas"}}));
    // Passing true drops the outbound direction, both its chosen voice and its match, and keeps
    // the inbound order; false gives the full list.
    EXPECT_EQ(voices_to_prewarm_for_capture(s, true), (V{{"fr", "ff_siwis"}, {"fr", "native_fr_thomas"}}));
    EXPECT_EQ(voices_to_prewarm_for_capture(s, false), voices_to_prewarm(s));
    // German has no matching pair; both directions in one language list the chosen voices twice.
    s.outbound_target_lang = "de";
    s.tts_voice = "native_de_anna";
    s.inbound_target_lang = "de";
    s.inbound_tts_voice = "native_de_anna";
    EXPECT_EQ(voices_to_prewarm(s), (V{{"de", "native_de_anna"}, {"de", "native_de_anna"}}));
}

}  // namespace
}  // namespace qv::translation
