// Summary languages: detection over CLD2, code normalisation, the two metadata.json keys, and the
// five commands through the real dispatcher over a migrated SQLite file.
#include "summary/language.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/command_call.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::Json;
using namespace qv::summary::language;
using Reason = SummaryLanguageDetectionReason;

// Checks how a summary language is found, normalised and stored. Detection weighs sample texts by
// their letters; the resulting codes go through one normaliser and into two separate keys of a
// meeting's metadata.json, where writes must keep whatever else the file holds. The MetadataFile
// tests call the read and write functions on a bare folder, and the LanguageCommands tests reach
// the same storage by command name, with a database that maps meeting IDs to folders.
const std::string GERMAN =
    "Guten Morgen zusammen. Wir besprechen heute den Zeitplan für die neue Version und die offenen Fragen "
    "zur Finanzierung des Projekts. Die Entwicklung ist fast abgeschlossen, aber die Tests dauern länger "
    "als geplant, weil wir noch auf die Rückmeldung der Kunden warten.";
// Has 29 letters, enough to count but fewer than half of those in GERMAN, so German wins when both
// are given.
const std::string ENGLISH_SHORT = "Thanks everyone for joining today.";
// A language that detection recognises but that is not among the supported summary languages.
const std::string BENGALI =
    "আমরা আজ নতুন প্রকল্পের সময়সূচি নিয়ে আলোচনা করব এবং বাজেট সম্পর্কে সিদ্ধান্ত নেব। দলের সবাই "
    "তাদের কাজের অগ্রগতি জানাবে এবং পরবর্তী সপ্তাহের পরিকল্পনা ঠিক করা হবে।";
// Has 48 letters against 49 in SPANISH; the tie test adds one to make them equal.
const std::string FRENCH = "Nous avons décidé de reporter la réunion à jeudi prochain.";
const std::string SPANISH = "Hemos decidido aplazar la reunión hasta el próximo jueves.";

TEST(SummaryLanguageDetection, WeighsLettersPerLanguageAndNamesWhyNothingWasFound) {
    EXPECT_EQ(detect_summary_language({}), (SummaryLanguageDetection{std::nullopt, Reason::Empty}));
    // Texts are given but hold too few letters to judge, and the reason is the same as for no
    // texts at all.
    EXPECT_EQ(detect_summary_language({"Hello", "  hi  "}).reason, Reason::Empty);
    // 19 letters plus digits are too few.
    EXPECT_EQ(detect_summary_language({"abcdefghij klmnopqrs 1234567890"}).reason, Reason::Empty);
    EXPECT_EQ(detect_summary_language({GERMAN, ENGLISH_SHORT}), (SummaryLanguageDetection{"de", Reason::Detected}));
    // Differs from Empty: there was enough text, but its language cannot be used for a summary.
    EXPECT_EQ(detect_summary_language({BENGALI}), (SummaryLanguageDetection{std::nullopt, Reason::Unsupported}));
    // A supported detection outweighs the unsupported text.
    EXPECT_EQ(detect_summary_language({BENGALI, GERMAN}).language, "de");
    EXPECT_EQ(to_json(detect_summary_language({GERMAN})).dump(), R"({"language":"de","reason":"detected"})");
    // The language key stays in the answer as null when nothing was found.
    EXPECT_EQ(to_json(detect_summary_language({})).dump(), R"({"language":null,"reason":"empty"})");
}

TEST(SummaryLanguageDetection, EqualWeightsOfTwoLanguagesAreATie) {
    // Guards the fixture: if either sentence is edited, the test stops here and not at a puzzling
    // tie result.
    ASSERT_EQ(count_letters(FRENCH), count_letters(SPANISH) - 1);  // the fixture is one letter apart
    // The extra letter brings French from 48 to 49, level with Spanish.
    const std::string french = FRENCH + "x";
    // The added letter must not change what is detected, or the final check would not be comparing
    // two languages of equal weight.
    ASSERT_EQ(detect_with_facility(french)->code, "fr");
    ASSERT_EQ(detect_with_facility(SPANISH)->code, "es");
    // With equal weights no language is chosen, whichever text comes first in the list.
    EXPECT_EQ(detect_summary_language({french, SPANISH}), (SummaryLanguageDetection{std::nullopt, Reason::Tie}));
}

TEST(SummaryLanguageDetection, CountsOnlyAlphabeticCharacters) {
    EXPECT_EQ(count_letters("ab 12, cd!"), 4u);
    // Five letters in Grüße and two in 日本 make 7: characters are counted, not their UTF-8 bytes.
    EXPECT_EQ(count_letters("Grüße 日本"), 7u);
    EXPECT_EQ(count_letters("\xff\xfe"), 0u);  // invalid bytes are no letters
}

TEST(SummaryLanguageNormalisation, TableOfCodes) {
    // Input is trimmed, lowercased and read with _ as -, then loses its region: " pt_BR " becomes
    // pt. Chinese is the special case: zh_TW stays apart as zh-tw, while ZH-CN and zh-HK become
    // zh.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {{"DE", "de"}, {" pt_BR ", "pt"}, {"zh_TW", "zh-tw"}, {"ZH-CN", "zh"}, {"zh-HK", "zh"},
                 {"en-us", "en"}, {"uk", "uk"}};
    for (const auto& c : cases) EXPECT_EQ(normalise_supported_summary_language(c.in).value(), c.out) << c.in;
    // Language names are not accepted, just codes.
    EXPECT_EQ(normalise_supported_summary_language("english").error(), "Unsupported summary language: english");
    // The message quotes the input untrimmed and in its own case, which explains the double space;
    // blank input is reported as "empty".
    EXPECT_EQ(normalise_supported_summary_language(" Xx ").error(), "Unsupported summary language:  Xx ");
    EXPECT_EQ(normalise_supported_summary_language("   ").error(), "Unsupported summary language: empty");
}

// Starts each test with a fresh folder and no metadata.json in it.
struct MetadataFile : ::testing::Test {
    fs::path folder = qv::test::make_temp_dir("meeting");
    // Built from `folder`, so it must be declared after it.
    fs::path file = folder / "metadata.json";
};

TEST_F(MetadataFile, WriteKeepsOtherKeysSortedAndPrettyAndNullRemovesTheKey) {
    // Keys are out of order at both levels, so the expected text below proves sorting inside
    // nested objects as well. Array elements keep their order.
    qv::test::write_file(file, R"({"zeta":{"b":1,"a":[2,{"y":0,"x":1}]},"duration_seconds":12.5,"alpha":"x"})");
    ASSERT_TRUE(write_language_field_to_metadata(folder, SUMMARY_LANGUAGE_KEY, std::string(" pt_BR ")));
    EXPECT_EQ(qv::test::read_file(file),
              "{\n  \"alpha\": \"x\",\n  \"duration_seconds\": 12.5,\n  \"summary_language\": \"pt\",\n  \"zeta\": {\n"
              "    \"a\": [\n      2,\n      {\n        \"x\": 1,\n        \"y\": 0\n      }\n    ],\n    \"b\": 1\n"
              "  }\n}");
    EXPECT_EQ(read_language_field_from_metadata(folder, SUMMARY_LANGUAGE_KEY).value(), "pt");
    // nullopt means "remove the key", not "store null".
    ASSERT_TRUE(write_language_field_to_metadata(folder, SUMMARY_LANGUAGE_KEY, std::nullopt));
    EXPECT_EQ(qv::Json::parse(qv::test::read_file(file)).count("summary_language"), 0u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    // Counts directory entries; the one expected is metadata.json itself.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(MetadataFile, RefusalsLeaveTheFileAsItWas) {
    const std::string original = R"({"summary_language":"fr","status":"completed"})";
    qv::test::write_file(file, original);
    // An empty string is not the same as nullopt: it is refused as a bad code and does not remove
    // the key.
    EXPECT_EQ(write_language_field_to_metadata(folder, SUMMARY_LANGUAGE_KEY, std::string("")).error(),
              "Unsupported summary language: empty");
    // The original has unsorted keys on one line, so even a rewrite with equal content would show
    // up here.
    EXPECT_EQ(qv::test::read_file(file), original);

    // An array is valid JSON but has no keys. A write has nowhere to put the field and fails,
    // while a read simply finds no value.
    qv::test::write_file(file, "[1,2]");
    EXPECT_EQ(write_language_field_to_metadata(folder, SUMMARY_LANGUAGE_KEY, std::string("de")).error(),
              "Failed to parse metadata.json: root value must be a JSON object");
    EXPECT_EQ(read_language_field_from_metadata(folder, SUMMARY_LANGUAGE_KEY).value(), std::nullopt);
    // Broken JSON is an error for a read too, so it cannot be mistaken for a language that was not
    // set.
    qv::test::write_file(file, "{not json");
    EXPECT_EQ(read_language_field_from_metadata(folder, SUMMARY_LANGUAGE_KEY).error(), "Failed to parse metadata.json");
}

TEST_F(MetadataFile, StoredValuesReadNormalisedOrNotAtAll) {
    struct Case {
        // A raw JSON fragment, pasted after the colon below, so strings carry their own quotes.
        std::string stored;
        // Numbers, blank strings and null read as "not set"; they are no errors.
        std::optional<std::string> value;
    } cases[] = {{R"(" FR ")", "fr"}, {"5", std::nullopt}, {R"("  ")", std::nullopt}, {"null", std::nullopt}};
    for (const auto& c : cases) {
        qv::test::write_file(file, R"({"detected_summary_language":)" + c.stored + "}");
        EXPECT_EQ(read_language_field_from_metadata(folder, DETECTED_SUMMARY_LANGUAGE_KEY).value(), c.value)
            << c.stored;
    }
    // A non-blank string with an unknown code is an error, unlike the values above.
    qv::test::write_file(file, R"({"detected_summary_language":"xx"})");
    EXPECT_EQ(read_language_field_from_metadata(folder, DETECTED_SUMMARY_LANGUAGE_KEY).error(),
              "Unsupported summary language: xx");
    // Without a file a read answers "not set", and the write after it creates the file with just
    // its own key.
    fs::remove(file);
    EXPECT_EQ(read_language_field_from_metadata(folder, DETECTED_SUMMARY_LANGUAGE_KEY).value(), std::nullopt);
    ASSERT_TRUE(write_language_field_to_metadata(folder, DETECTED_SUMMARY_LANGUAGE_KEY, std::string("ja")));
    EXPECT_EQ(qv::test::read_file(file), "{\n  \"detected_summary_language\": \"ja\"\n}");
}

TEST_F(MetadataFile, ConcurrentWritersOfBothKeysLoseNothing) {
    qv::test::write_file(file, R"({"keep":true})");
    const std::vector<std::string> codes = {"de", "fr", "es", "it"};
    std::vector<std::thread> writers;
    // `w` is captured by value because the loop goes on changing it while the threads run.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                // Odd writers take one key and even writers the other, two threads for each. A
                // write reads the whole file and puts it back, so writers that overlapped could
                // restore an older copy and drop the other key.
                const char* key = w % 2 ? SUMMARY_LANGUAGE_KEY : DETECTED_SUMMARY_LANGUAGE_KEY;
                // The code changes with each round: writer 1 in round 3 takes codes[4 % 4], "de".
                EXPECT_TRUE(write_language_field_to_metadata(folder, key, codes[(w + i) % codes.size()]));
            }
        });
    for (auto& t : writers) t.join();
    // Which write came last is left to chance, so the keys are checked for presence and not for
    // their values.
    const Json final = Json::parse(qv::test::read_file(file));
    EXPECT_EQ(final["keep"], true);
    EXPECT_TRUE(final.contains("summary_language"));
    EXPECT_TRUE(final.contains("detected_summary_language"));
}

// Sets up the three ways a meeting can relate to a folder: a real path, a blank one and none.
struct LanguageCommands : ::testing::Test {
    void SetUp() override {
        app = qv::test::headless_app();
        ASSERT_TRUE(app);
        auto m = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("db"));
        ASSERT_TRUE(m) << m.error().to_string();
        app->manage(std::make_shared<qv::state::AppState>(std::move(*m)));
        register_commands(table);
        exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
             "('with-folder', 'A', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '" +
             folder.string() +
             "'), ('blank-folder', 'B', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '  '), "
             "('no-folder', 'C', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', NULL)");
    }
    void exec(const std::string& sql) {
        auto conn = app->state<qv::state::AppState>()->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        auto r = conn->get().execute_script(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Goes through the registered table, so a wrong command or argument name would fail here too.
    qv::test::CommandAnswer call(const std::string& name, Json payload) {
        return qv::test::call_command(table, *app, name, std::move(payload));
    }

    // A meeting folder in the default recordings folder: the save commands write nowhere else.
    static fs::path fresh_meeting_folder() {
        // The UUID gives each test its own folder, although all of them share the default
        // recordings folder.
        const fs::path folder = qv::audio::recording::get_default_recordings_folder() /
                                ("Meeting_2026-01-01_00-00_" + qv::audio::recording::new_uuid_v4());
        fs::create_directories(folder);
        return folder;
    }
    // Member initialisers run before SetUp, so the path is ready for the INSERT there.
    fs::path folder = fresh_meeting_folder();
    std::unique_ptr<qv::shell::App> app;
    qv::shell::CommandTable table;
};

TEST_F(LanguageCommands, SaveAnswersTheNormalisedCodeAndKeepsTheOtherKeys) {
    qv::test::write_file(folder / "metadata.json", R"({"status":"completed","meeting_name":"A"})");
    auto saved = call("api_save_meeting_summary_language", {{"meetingId", "with-folder"}, {"summaryLanguage", " pt_BR "}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, R"({"language":"pt","storage":"metadata"})");
    // Saving the language must leave the keys already in the file alone.
    const Json file = Json::parse(qv::test::read_file(folder / "metadata.json"));
    EXPECT_EQ(file["status"], "completed");
    EXPECT_EQ(file["meeting_name"], "A");
    EXPECT_EQ(call("api_get_meeting_summary_language", {{"meetingId", "with-folder"}}).text,
              R"({"language":"pt","storage":"metadata"})");

    // The detected language has its own key and its own commands, and is normalised in the same
    // way.
    auto detected = call("api_save_meeting_detected_summary_language",
                         {{"meetingId", "with-folder"}, {"detectedSummaryLanguage", "DE"}});
    EXPECT_EQ(detected.text, R"({"language":"de","storage":"metadata"})");
    EXPECT_EQ(call("api_get_meeting_detected_summary_language", {{"meetingId", "with-folder"}}).text,
              R"({"language":"de","storage":"metadata"})");
    // Clearing the language still answers "metadata": the storage says where the value belongs,
    // not whether there is one.
    EXPECT_EQ(call("api_save_meeting_summary_language", {{"meetingId", "with-folder"}, {"summaryLanguage", nullptr}}).text,
              R"({"language":null,"storage":"metadata"})");
}

TEST_F(LanguageCommands, MeetingsWithoutAFolderAnswerLocalFallbackAndUnknownOnesFail) {
    for (const std::string id : {"blank-folder", "no-folder"}) {
        // The code is valid, but with no folder nothing is stored. The answer is a null language
        // and not an error, and "local_fallback" tells the caller so.
        EXPECT_EQ(call("api_save_meeting_summary_language", {{"meetingId", id}, {"summaryLanguage", "fr"}}).text,
                  R"({"language":null,"storage":"local_fallback"})");
        EXPECT_EQ(call("api_get_meeting_summary_language", {{"meetingId", id}}).text,
                  R"({"language":null,"storage":"local_fallback"})");
        EXPECT_EQ(call("api_get_meeting_detected_summary_language", {{"meetingId", id}}).text,
                  R"({"language":null,"storage":"local_fallback"})");
        EXPECT_EQ(call("api_save_meeting_detected_summary_language", {{"meetingId", id}, {"detectedSummaryLanguage", "fr"}}).text,
                  R"({"language":null,"storage":"local_fallback"})");
    }
    // A blank path must not be taken for a relative folder named with two spaces.
    EXPECT_FALSE(fs::exists(fs::path("  ") / "metadata.json"));
    auto unknown = call("api_get_meeting_summary_language", {{"meetingId", "nope"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error(), "Meeting not found: nope");
    // An unsupported code is refused before anything is written, so the check below finds no
    // metadata.json.
    auto bad = call("api_save_meeting_summary_language", {{"meetingId", "with-folder"}, {"summaryLanguage", "xx"}});
    EXPECT_EQ(bad.error(), "Unsupported summary language: xx");
    EXPECT_FALSE(fs::exists(folder / "metadata.json"));
}

TEST_F(LanguageCommands, DetectionCommandAnswersTheDetectionRecord) {
    EXPECT_EQ(call("api_detect_transcript_summary_language", {{"transcriptTexts", Json::array()}}).text,
              R"({"language":null,"reason":"empty"})");
    // The same texts as in the direct detection test, here passed as a JSON array, must give the
    // same record.
    EXPECT_EQ(call("api_detect_transcript_summary_language", {{"transcriptTexts", {GERMAN, ENGLISH_SHORT}}}).text,
              R"({"language":"de","reason":"detected"})");
    EXPECT_EQ(call("api_detect_transcript_summary_language", {{"transcriptTexts", {BENGALI}}}).text,
              R"({"language":null,"reason":"unsupported"})");
}

}  // namespace
