// The meeting data commands through the real dispatcher, over a migrated SQLite file in a fresh
// folder: the JSON the UI receives, what a save stores, paging, search and the rejection texts.
#include "api/commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "data_commands_fixture.hpp"

namespace {

using qv::Json;
using qv::test::DataCommands;
using qv::test::line;

// This is the shared tail of the blank-id rejection. Each command puts its own text in front of
// it, such as "Failed to retrieve meeting: ", so the tests add that part themselves.
const std::string INVALID_ID = "encountered unexpected or invalid data: meeting_id cannot be empty";
// BAD_FORMAT is a complete rejection. It does not say which line or field failed to read, so every
// malformed line below expects the same text.
const std::string BAD_FORMAT = "Invalid transcript data format. Please check the data structure.";
const std::string BAD_NAMES =
    "Failed to save transcript: encountered unexpected or invalid data: Speaker names must use recording "
    "speaker keys, with at most 256 speakers and 256 characters per name.";
// Times must end in +00:00 rather than Z, and a fraction must have exactly 3, 6 or 9 digits.
// regex_match has to cover the whole string, so leftover characters fail too.
const std::regex RFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Repeats the bytes of s, so n counts copies and not bytes: 257 copies of "é" are 257 characters
// but 514 bytes in UTF-8. The limit and search tests depend on that difference.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Follows one save through every table it fills, then reads the same data back through the list,
// metadata and open commands. Ids and times are generated, so they are first checked by pattern
// and then reused in the exact texts expected later.
TEST_F(DataCommands, SaveOnAFreshDatabaseStoresTheMeetingItsLinesTranslationAndNames) {
    const std::string weekly = (roots[0] / "weekly").string();
    auto empty = call("api_get_meetings", Json::object());
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "[]");

    // The two lines differ on purpose. The first names its speaker under "source" and the second
    // under "speaker", and both must reach the same column. The first translation uses target_lang
    // and has text; the second is blank and must leave no row. The null start time has to count as
    // absent.
    Json lines = Json::array(
        {line(
             "ui-1", "Hello everyone",
             {{"source", "mic:S1"},
              {"translation", {{"text", " Bonjour à tous "}, {"target_lang", "fr"}, {"numberWarning", true}}},
              {"audio_start_time", 0.5},
              {"audio_end_time", 2},
              {"duration", 1.5},
              {"sequence_id", 7},
              {"is_partial", false}}),
         line(
             "ui-2", "Let's start",
             {{"speaker", "system:S1"}, {"translation", {{"text", "   "}}}, {"audio_start_time", nullptr}})});
    // The title has outer blanks that must survive, while the name "  Ana  " is stored trimmed.
    // The name for system:S1 is blank once trimmed, so it is dropped without refusing the save.
    auto saved =
        call("api_save_transcript", {{"meetingTitle", " Weekly sync "},
                                     {"transcripts", lines},
                                     {"folderPath", weekly},
                                     {"speakerNames", {{"mic:S1", "  Ana  "}, {"system:S1", " \t "}}},
                                     {"authToken", "secret"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    // The pattern fixes the key order as well as the values. The 4 opening the third group and the
    // 8, 9, a or b opening the fourth are the marks of a random (version 4) UUID.
    const std::regex answer(
        R"(\{"meeting_id":"meeting-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","message":"Transcript saved successfully","status":"success"\})");
    EXPECT_TRUE(std::regex_match(saved.text, answer)) << saved.text;
    const std::string id = saved.json()["meeting_id"];

    // The comparison created_at = updated_at comes back as 1 when both times are equal. created_at
    // is selected last so that the text after the final '|' is the time, whatever the earlier
    // columns hold.
    auto meeting = rows("SELECT id, title, folder_path, created_at = updated_at, created_at FROM meetings");
    ASSERT_EQ(meeting.size(), 1u);
    EXPECT_EQ(meeting[0].substr(0, meeting[0].rfind('|')), id + "| Weekly sync |" + weekly + "|1");
    const std::string created = meeting[0].substr(meeting[0].rfind('|') + 1);
    EXPECT_TRUE(std::regex_match(created, RFC3339)) << created;

    // Line ids are random, so sorting by rowid is what ties ids[0] to the first line saved and
    // ids[1] to the second.
    auto stored = rows(
        "SELECT id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker FROM "
        "transcripts "
        "ORDER BY rowid");
    ASSERT_EQ(stored.size(), 2u);
    const std::regex line_id(
        R"(transcript-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::vector<std::string> ids;
    // The id is the first column, so it ends at the first '|'. The checks below cut it off by its
    // length and compare the rest of the row exactly.
    for (const auto& r : stored) ids.push_back(r.substr(0, r.find('|')));
    EXPECT_TRUE(std::regex_match(ids[0], line_id)) << ids[0];
    EXPECT_TRUE(std::regex_match(ids[1], line_id)) << ids[1];
    EXPECT_NE(ids[0], ids[1]);
    // The end time was sent as the integer 2 and is read back as 2.0, so it is held as a real
    // number. The sent id "ui-1" is gone, replaced by the generated one.
    EXPECT_EQ(stored[0].substr(ids[0].size()), "|Hello everyone|10:00:01|0.5|2.0|1.5|mic:S1");
    // A null start time and the missing end time and duration all become NULL, not 0. Zero would
    // be a real position in the recording.
    EXPECT_EQ(stored[1].substr(ids[1].size()), "|Let's start|10:00:01|NULL|NULL|NULL|system:S1");

    // One row proves that the blank translation was skipped. The text keeps its outer blanks,
    // unlike a speaker name, and the true numberWarning is stored as 1.
    EXPECT_EQ(rows("SELECT transcript_id, meeting_id, translated_text, target_lang, number_warning FROM "
                   "transcript_translations"),
              std::vector<std::string>{ids[0] + "|" + id + "| Bonjour à tous |fr|1"});
    EXPECT_EQ(rows("SELECT meeting_id, speaker, display_name FROM speaker_names"),
              std::vector<std::string>{id + "|mic:S1|Ana"});

    // Read back as the UI sees it.
    auto list = call("api_get_meetings", {{"authToken", nullptr}});
    // Comparing the raw text rather than parsed JSON pins the key order the UI receives. The null
    // authToken in the call must be accepted like a missing one.
    EXPECT_EQ(list.text,
              R"([{"id":")" + id + R"(","title":" Weekly sync ","created_at":")" + created + R"("}])");
    auto metadata = call("api_get_meeting_metadata", {{"meetingId", id}});
    EXPECT_EQ(metadata.text, R"({"id":")" + id + R"(","title":" Weekly sync ","created_at":")" + created +
                                 R"(","updated_at":")" + created + R"(","folder_path":")" + weekly + R"("})");
    auto opened = call("api_get_meeting", {{"meetingId", id}});
    ASSERT_TRUE(opened.ok) << opened.text;
    // Optional fields without a value are left out instead of being sent as null, so the second
    // line ends after its source. The language came in as target_lang and goes out as targetLang.
    // sequence_id and is_partial were accepted on input but do not come back.
    EXPECT_EQ(
        opened.text,
        R"({"id":")" + id + R"(","title":" Weekly sync ","created_at":")" + created + R"(","updated_at":")" +
            created + R"(","transcripts":[{"id":")" + ids[0] +
            R"(","text":"Hello everyone","timestamp":"10:00:01","source":"mic:S1","translation":{"text":" Bonjour à tous ","targetLang":"fr","numberWarning":true},"audio_start_time":0.5,"audio_end_time":2.0,"duration":1.5},{"id":")" +
            ids[1] + R"(","text":"Let's start","timestamp":"10:00:01","source":"system:S1"}]})");

    // A second save of the same data is a second meeting; without names and folder, none are stored.
    const std::string again = save(lines);
    EXPECT_NE(again, id);
    EXPECT_EQ(count("meetings"), "2");
    // The count is still the one name from the first save, so the second meeting got none of its
    // own.
    EXPECT_EQ(count("speaker_names"), "1");
    auto bare = call("api_get_meeting_metadata", {{"meetingId", again}});
    // Without a folder the key itself is missing; a folder_path of null would fail here.
    EXPECT_EQ(bare.json().contains("folder_path"), false) << bare.text;

    // No lines at all is still a meeting.
    const std::string empty_meeting = save(Json::array());
    EXPECT_EQ(call("api_get_meeting", {{"meetingId", empty_meeting}}).json()["transcripts"], Json::array());
}

// The list is written row by row: each meeting once, newest first, its title escaped as JSON, its
// creation time in the program's form whatever form the row holds it in; a row whose time cannot be
// read fails the whole list rather than leaving it out.
TEST_F(DataCommands, TheMeetingListIsValidJsonNewestFirstWithEscapedTitlesAndOneTimeForm) {
    // The three rows hold three time forms: minutes with no seconds or offset, microseconds with
    // an offset, and a Z suffix. They are inserted as old, new, middle, so the expected order
    // matches neither insertion order nor id order. One title contains a real line break.
    exec(R"(INSERT INTO meetings (id, title, created_at, updated_at) VALUES
        ('m-old', 'Quote " and \ back', '2026-01-02 03:04', '2026-01-02 03:04'),
        ('m-new', 'Zürich
line two', '2026-03-04T05:06:07.250000+00:00', '2026-03-04T05:06:07.250000+00:00'),
        ('m-mid', '', '2026-02-03T04:05:06Z', '2026-02-03T04:05:06Z'))");
    auto list = call("api_get_meetings", Json::object());
    ASSERT_TRUE(list.ok) << list.text;
    // Both sides are parsed, so the test accepts any valid escaping but requires the decoded
    // titles to match. In the times, .250000 shortens to .250, the missing seconds become :00 and
    // Z becomes +00:00.
    EXPECT_EQ(list.json(), Json::parse(R"([
        {"id":"m-new","title":"Zürich\nline two","created_at":"2026-03-04T05:06:07.250+00:00"},
        {"id":"m-mid","title":"","created_at":"2026-02-03T04:05:06+00:00"},
        {"id":"m-old","title":"Quote \" and \\ back","created_at":"2026-01-02T03:04:00+00:00"}])"))
        << list.text;

    // Breaks a single row out of three. The two readable meetings must not be returned as if they
    // were the full list.
    exec("UPDATE meetings SET created_at = 'not a time' WHERE id = 'm-mid'");
    auto failed = call("api_get_meetings", Json::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.text.find("invalid datetime"), std::string::npos) << failed.text;
}

TEST_F(DataCommands, PagesOrderByStartThenSaveOrderAndCountOnlyVisibleLines) {
    // Saved in this order; "hidden" is hidden below, "edited" gets a replacement text and "overridden"
    // a speaker override. Visible order: no start first, then by start, ties in save order.
    Json lines = Json::array({line("1", "late", {{"audio_start_time", 9.0}, {"speaker", "mic:S1"}}),
                              line("2", "tie-a", {{"audio_start_time", 1.0}}), line("3", "no start"),
                              line("4", "hidden", {{"audio_start_time", 1.0}}),
                              line("5", "tie-b", {{"audio_start_time", 1.0}}),
                              line("6", "edited", {{"audio_start_time", 1.0}}),
                              line("7", "overridden", {{"audio_start_time", 0.25}, {"speaker", "mic:S1"}})});
    const std::string id = save(lines);
    // The saved lines got generated ids, so each statement finds its line by its text. That works
    // because the seven texts are all different. The hidden line has a NULL replacement text, and
    // the edited one has hidden set to 0.
    exec(
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) "
        "SELECT id, meeting_id, NULL, 1 FROM transcripts WHERE transcript = 'hidden';"
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) "
        "SELECT id, meeting_id, 'edited (fixed)', 0 FROM transcripts WHERE transcript = 'edited';"
        "INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker, original_speaker) "
        "SELECT id, meeting_id, 'system:S2', speaker FROM transcripts WHERE transcript = 'overridden';");

    std::vector<std::string> texts;
    // Pages through offsets 0, 2 and 4. The third page reaches 4 + 2 = 6, so has_more turns false
    // there and ends the loop.
    for (std::int64_t offset = 0;; offset += 2) {
        auto page =
            call("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 2}, {"offset", offset}});
        ASSERT_TRUE(page.ok) << page.text;
        auto j = page.json();
        // Seven lines were saved and one is hidden, so each page must report 6. Counting the
        // hidden line would promise the UI a line it can never load.
        EXPECT_EQ(j["total_count"], 6);
        for (const auto& l : j["transcripts"]) texts.push_back(l["text"]);
        EXPECT_EQ(j["has_more"], offset + 2 < 6) << offset;
        if (!j["has_more"]) break;
    }
    // "late" was saved first but starts at 9.0, so it comes last. The three visible lines at 1.0
    // keep their save order across the page boundary, and the edited line keeps its place while
    // showing the replacement text.
    EXPECT_EQ(texts, (std::vector<std::string>{"no start", "overridden", "tie-a", "tie-b", "edited (fixed)",
                                               "late"}));

    auto first = call("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 2}, {"offset", 0}}).json();
    const Json& no_start = first["transcripts"][0];
    std::vector<std::string> keys;
    for (auto it = no_start.begin(); it != no_start.end(); ++it) keys.push_back(it.key());
    // Iterating gives the keys in the order they were sent, so this checks both the order and that
    // a line without a speaker or times carries nothing but these three.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "timestamp"}));
    // The second visible line is "overridden". It was saved as mic:S1, so this value can only come
    // from the speaker override.
    EXPECT_EQ(first["transcripts"][1]["source"], "system:S2");
    auto keys_of = [](const Json& j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    };
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"transcripts", "total_count", "has_more"}));

    struct Case {
        std::int64_t limit, offset;
        std::size_t lines;
        bool has_more;
    };
    // has_more follows from the offset plus the lines actually returned, compared with 6. A limit
    // of 0 at offset 0 returns nothing but gives 0 < 6, so more remain. A limit of -1 means no
    // limit: offset 4 returns the last 2 lines and 4 + 2 reaches 6. Adding the raw -1 instead
    // would wrongly report more.
    for (const Case& c : {Case{0, 0, 0, true}, Case{0, 6, 0, false}, Case{1, 0, 1, true},
                          Case{10, 6, 0, false}, Case{-1, 0, 6, false}, Case{-1, 4, 2, false}}) {
        auto j =
            call("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", c.limit}, {"offset", c.offset}})
                .json();
        EXPECT_EQ(j["transcripts"].size(), c.lines) << c.limit << "/" << c.offset;
        EXPECT_EQ(j["has_more"], c.has_more) << c.limit << "/" << c.offset;
        EXPECT_EQ(j["total_count"], 6);
    }

    // A meeting nobody has is an empty page, not an error.
    auto none = call("api_get_meeting_transcripts", {{"meetingId", "nope"}, {"limit", 100}, {"offset", 0}});
    EXPECT_EQ(none.text, R"({"transcripts":[],"total_count":0,"has_more":false})");
    // The opened meeting applies the same corrections.
    auto opened = call("api_get_meeting", {{"meetingId", id}}).json();
    // Six rather than seven, because the hidden line is left out here too.
    EXPECT_EQ(opened["transcripts"].size(), 6u);
}

TEST_F(DataCommands, RefusalsAnswerTheirTextsAndWriteNothing) {
    // "system:S" is 8 bytes, so 57 digits make 65, one more than the longest key accepted in the
    // limits test.
    const std::string long_key = "system:S" + std::string(57, '1');  // 65 bytes
    Json many_names = Json::object();
    // Every key here has a valid form and every name is short, so the count of 257 is the one
    // thing left to refuse.
    for (int i = 0; i < 257; ++i) many_names["mic:S" + std::to_string(i)] = "x";
    struct Case {
        std::string command;
        Json payload;
        std::string error;
    };
    // Blank ids include tabs and the wide space U+3000, not just ASCII blanks. Giving both names
    // of one field, such as speaker with source or targetLang with target_lang, is refused even
    // when the values agree. A null numberWarning is refused too, although a null start time is
    // allowed. The braces around the pair id and 1 build an object rather than a list, hence
    // "invalid type: map". Each row needs its exact text, because the prefix differs by command.
    const std::vector<Case> cases = {
        {"api_get_meeting_metadata", {{"meetingId", "nope"}}, "Meeting not found: nope"},
        {"api_get_meeting", {{"meetingId", "nope"}, {"authToken", "t"}}, "Meeting not found: nope"},
        {"api_get_meeting", {{"meetingId", " \t"}}, "Failed to retrieve meeting: " + INVALID_ID},
        {"api_get_meeting_metadata",
         {{"meetingId", ""}},
         "Failed to retrieve meeting metadata: " + INVALID_ID},
        {"api_get_meeting_transcripts",
         {{"meetingId", "\u3000"}, {"limit", 1}, {"offset", 0}},
         "Failed to retrieve transcripts: " + INVALID_ID},
        {"api_save_meeting_title",
         {{"meetingId", " "}, {"title", "x"}},
         "Failed to update meeting: " + INVALID_ID},
        {"api_save_meeting_title", {{"meetingId", "nope"}, {"title", "x"}}, "No meeting found with id nope"},
        // Lines that do not read: every one refuses the whole save.
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", {line("1", "ok"), {{"id", "2"}, {"text", "no timestamp"}}}}},
         BAD_FORMAT},
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", {{{"id", 2}, {"text", "x"}, {"timestamp", "0"}}}}},
         BAD_FORMAT},
        {"api_save_transcript",
         {{"meetingTitle", "t"},
          {"transcripts", {line("1", "x", {{"speaker", "mic:S1"}, {"source", "mic:S1"}})}}},
         BAD_FORMAT},
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", {line("1", "x", {{"audio_start_time", "1.0"}})}}},
         BAD_FORMAT},
        {"api_save_transcript",
         {{"meetingTitle", "t"},
          {"transcripts", {line("1", "x", {{"translation", {{"text", "y"}, {"numberWarning", nullptr}}}})}}},
         BAD_FORMAT},
        {"api_save_transcript",
         {{"meetingTitle", "t"},
          {"transcripts",
           {line("1", "x",
                 {{"translation", {{"text", "y"}, {"targetLang", "fr"}, {"target_lang", "de"}}}})}}},
         BAD_FORMAT},
        {"api_save_transcript",
         {{"meetingTitle", "t"},
          {"transcripts", {line("1", "x", {{"translation", {{"targetLang", "fr"}}}})}}},
         BAD_FORMAT},
        {"api_save_transcript", {{"meetingTitle", "t"}, {"transcripts", {"just text"}}}, BAD_FORMAT},
        // Speaker names outside the recording's key form, length or count.
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", Json::array()}, {"speakerNames", many_names}},
         BAD_NAMES},
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", Json::array()}, {"speakerNames", {{long_key, "x"}}}},
         BAD_NAMES},
        {"api_save_transcript",
         {{"meetingTitle", "t"},
          {"transcripts", Json::array()},
          {"speakerNames", {{"mic:S1", repeat("é", 257)}}}},
         BAD_NAMES},
        // Refused by the command bridge before the body runs.
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", {{"id", "1"}}}},
         "invalid args `transcripts` for command `api_save_transcript`: invalid type: map, expected a "
         "sequence"},
        {"api_save_transcript",
         {{"meetingTitle", "t"}, {"transcripts", Json::array()}, {"speakerNames", {{"mic:S1", 5}}}},
         "invalid args `speakerNames` for command `api_save_transcript`: invalid type: integer `5`, expected "
         "a "
         "string"},
        {"api_get_meeting_transcripts",
         {{"meetingId", "m"}, {"limit", 10}},
         "invalid args `offset` for command `api_get_meeting_transcripts`: command "
         "api_get_meeting_transcripts "
         "missing required key offset"},
        {"api_get_meeting_transcripts",
         {{"meetingId", "m"}, {"limit", 1.5}, {"offset", 0}},
         "invalid args `limit` for command `api_get_meeting_transcripts`: invalid type: floating point "
         "`1.5`, "
         "expected i64"},
    };
    for (const Case& c : cases) {
        auto a = call(c.command, c.payload);
        EXPECT_FALSE(a.ok) << c.command << " " << c.payload.dump();
        // error() returns the text only when the rejection is a JSON string, so this also checks
        // that commands do not reject with an object.
        EXPECT_EQ(a.error(), c.error) << c.command << " " << c.payload.dump();
    }
    // Accepted keys are mic, system or recording in lower case, then ":S" and digits to the end.
    // Each key here breaks one part of that: no digits, a trailing letter, an unknown or
    // capitalised prefix, the wrong letter, or no prefix. The valid mic:S1 beside it shows that
    // one bad key refuses the whole save.
    for (const std::string key :
         {"mic:S", "mic:S1a", "speaker:S1", "Mic:S1", "recording:X1", "system:S", ":S1"}) {
        auto a = call("api_save_transcript", {{"meetingTitle", "t"},
                                              {"transcripts", {line("1", "x")}},
                                              {"speakerNames", {{"mic:S1", "Ana"}, {key, "Bob"}}}});
        EXPECT_EQ(a.error(), BAD_NAMES) << key;
    }
    // Checked once after all the refusals, so a single row left by any of them shows up here. Many
    // of those payloads held valid lines or names next to the bad one.
    EXPECT_EQ(count("meetings"), "0");
    EXPECT_EQ(count("transcripts"), "0");
    EXPECT_EQ(count("transcript_translations"), "0");
    EXPECT_EQ(count("speaker_names"), "0");
}

TEST_F(DataCommands, SpeakerNamesAtTheLimitsAreAccepted) {
    Json names = Json::object();
    // Builds mic:S0 to mic:S254, all with blank names. Two more keys make 257, and erasing mic:S0
    // brings the total down to exactly 256.
    for (int i = 0; i < 255; ++i) names["mic:S" + std::to_string(i)] = " ";
    // 256 of these characters take 768 bytes in UTF-8, so the limit must count characters. The
    // leading zero in S01 has to be kept as written.
    names["system:S01"] = repeat("名", 256);
    // "recording:S" is 11 bytes, and 53 digits bring the key to 64.
    names["recording:S" + std::string(53, '9')] = "Long key";  // 64 bytes
    names.erase("mic:S0");
    ASSERT_EQ(names.size(), 256u);
    const std::string id = save(Json::array(), {{"speakerNames", names}});
    // SQLite's length() counts characters of a text, so the long name gives 256 and "Long key"
    // gives 8. The 254 blank names were accepted but left no rows.
    EXPECT_EQ(rows("SELECT speaker, length(display_name) FROM speaker_names WHERE meeting_id = '" + id +
                   "' ORDER BY speaker"),
              (std::vector<std::string>{"recording:S" + std::string(53, '9') + "|8", "system:S01|256"}));
    // Absent and null names both mean none.
    save(Json::array(), {{"speakerNames", nullptr}});
    EXPECT_EQ(count("meetings"), "2");
}

TEST_F(DataCommands, SearchFindsVisibleSavedTextsWithTheirContext) {
    // A corrected line is found by its correction, never by the words it replaced.
    // The match sits 123 bytes in, between two-byte letters, so both ends of the 100-byte window fall
    // inside a letter and move to the nearest boundary inside the window.
    const std::string e = "é";
    // The prefix is 2 + 120 + 1 = 123 bytes, so "quotas" covers bytes 123 to 128. The letters
    // before it start at even offsets, and so do those after the "w" at 129.
    const std::string long_text = "xx" + repeat(e, 60) + "y" + "quotas" + "w" + repeat(e, 60) + "z";
    const std::string a = save(Json::array({line("1", "Budget is ALL set"), line("2", long_text),
                                            line("3", "we are at 100% today"), line("4", "hide it all")}),
                               Json::object());
    exec(
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) "
        "SELECT id, meeting_id, NULL, 1 FROM transcripts WHERE transcript = 'hide it all';"
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) "
        "SELECT id, meeting_id, 'replacement at 100%', 0 FROM transcripts WHERE transcript = 'we are at 100% "
        "today'");
    const std::string b = save(Json::array({line("9", "nothing to see here")}));

    auto found = call("api_search_transcripts", {{"query", "all"}, {"authToken", "t"}});
    ASSERT_TRUE(found.ok) << found.text;
    // The search ignores case, since "all" finds "ALL". The hidden line also contains "all" but
    // gives no hit. A text that fits inside the window is returned whole, without dots.
    EXPECT_EQ(found.text,
              R"([{"id":")" + a +
                  R"(","title":"Weekly sync","matchContext":"Budget is ALL set","timestamp":"10:00:01"}])");

    auto cut = call("api_search_transcripts", {{"query", "QUOTAS"}}).json();
    ASSERT_EQ(cut.size(), 1u);
    // The window would start at 123 - 100 = 23, inside the letter at 22, so it moves to 24. It
    // would end at 129 + 100 = 229, inside the letter at 228, so it stops at 228. That leaves 98
    // bytes, or 49 letters, on each side, and dots mark both cuts.
    EXPECT_EQ(cut[0]["matchContext"], "..." + repeat(e, 49) + "yquotasw" + repeat(e, 49) + "...");

    struct Case {
        std::string query;
        std::size_t hits;
    };
    // The LIKE wildcards must match as plain characters. As a wildcard, "1_0" would find the 100
    // in the corrected line, and "%" would match every visible line instead of the one that
    // contains a percent sign. " here " finds a text ending in "here", so the query is trimmed
    // before matching.
    for (const Case& c : {Case{"   ", 0}, Case{"", 0}, Case{"100%", 1}, Case{"1_0", 0}, Case{"%", 1},
                          Case{"replacement", 1}, Case{"today", 0}, Case{"hide", 0}, Case{" here ", 1}}) {
        auto r = call("api_search_transcripts", {{"query", c.query}});
        // A blank query must succeed with an empty list rather than be rejected.
        ASSERT_TRUE(r.ok) << c.query << ": " << r.text;
        EXPECT_EQ(r.json().size(), c.hits) << c.query << ": " << r.text;
    }
    EXPECT_EQ(call("api_search_transcripts", {{"query", " here "}}).json()[0]["id"], b);
}

TEST_F(DataCommands, RenamingChangesOnlyTheTitleAndUpdateTime) {
    const std::string id = save(Json::array({line("1", "a")}), {{"folderPath", (roots[0] / "one").string()}});
    // There is one meeting in the table, so the first row is the one just saved.
    const auto before = rows("SELECT created_at, updated_at, folder_path FROM meetings").at(0);

    auto renamed = call("api_save_meeting_title", {{"meetingId", id}, {"title", "Budget review"}});
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_EQ(renamed.text, R"({"message":"Meeting title saved successfully"})");

    const auto after = rows("SELECT title, created_at, updated_at, folder_path FROM meetings").at(0);
    const std::string created = before.substr(0, before.find('|'));
    EXPECT_EQ(after.substr(0, after.find('|')), "Budget review");
    // The creation time is the second column, so it starts right after the first '|'. It must be
    // identical to the text stored by the save.
    EXPECT_EQ(after.substr(after.find('|') + 1, created.size()), created);
    EXPECT_EQ(after.substr(after.rfind('|')), "|" + (roots[0] / "one").string());
    const std::string updated = rows("SELECT updated_at FROM meetings").at(0);
    // A rename stores its time with a blank between date and time and without an offset, unlike
    // the form a save writes. Both forms therefore occur in this column, and readers have to
    // accept both.
    EXPECT_TRUE(
        std::regex_match(updated, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?)")))
        << updated;
    EXPECT_EQ(count("transcripts"), "1");

    auto metadata = call("api_get_meeting_metadata", {{"meetingId", id}}).json();
    EXPECT_EQ(metadata["title"], "Budget review");
    EXPECT_EQ(metadata["created_at"], created);
    // The metadata command converts the stored form, so the UI gets the same time format before
    // and after a rename.
    EXPECT_TRUE(std::regex_match(metadata["updated_at"].get<std::string>(), RFC3339)) << metadata.dump();
    // Characters 11 to 18 are the hours, minutes and seconds in both forms, because the separator
    // takes one character either way. Equal parts mean the conversion did not shift the time.
    EXPECT_EQ(metadata["updated_at"].get<std::string>().substr(11, 8), updated.substr(11, 8));

    // An empty title is a valid value and is stored as such, unlike an empty meeting id, which is
    // refused.
    EXPECT_TRUE(call("api_save_meeting_title", {{"meetingId", id}, {"title", ""}}).ok);
    EXPECT_EQ(rows("SELECT title FROM meetings").at(0), "");
}

TEST_F(DataCommands, DeletingRemovesTheMeetingOnceAndRefusesBlankAndUnknownIds) {
    const std::string keep = save(Json::array({line("1", "kept")}));
    const std::string gone =
        save(Json::array({line("1", "a"), line("2", "b")}), {{"speakerNames", {{"mic:S1", "Ana"}}}});

    auto deleted = call("api_delete_meeting", {{"meetingId", gone}});
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(deleted.text, R"({"message":"Meeting deleted successfully","status":"success"})");
    EXPECT_EQ(rows("SELECT id FROM meetings"), std::vector<std::string>{keep});
    // Three lines were saved and two belonged to the deleted meeting. The one left shows that the
    // delete took that meeting's lines along and spared the other's.
    EXPECT_EQ(count("transcripts"), "1");
    EXPECT_EQ(count("speaker_names"), "0");
    EXPECT_FALSE(gone.empty());

    struct Case {
        std::string id;
        std::string error;
    };
    // Deleting the same id twice fails the second time. An id with a leading blank is not trimmed
    // into a match, so the kept meeting survives, and the blank shows as a double space in the
    // message. An id of blanks alone gets a different text, because it is refused as invalid
    // rather than looked up.
    for (const Case& c : {Case{gone, "Meeting not found or could not be deleted: " + gone},
                          Case{" " + keep, "Meeting not found or could not be deleted:  " + keep},
                          Case{"  ",
                               "Failed to delete meeting: encountered unexpected or invalid data: "
                               "meeting_id cannot be empty"}}) {
        auto refused = call("api_delete_meeting", {{"meetingId", c.id}});
        EXPECT_FALSE(refused.ok) << c.id;
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(rows("SELECT id FROM meetings"), std::vector<std::string>{keep});
}

}  // namespace
