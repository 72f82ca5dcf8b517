// The voice memory over a migrated database: naming, suggestions, the people directory, and the
// speaker commands that wrap the corrections repository.
#include "database/speaker_memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "audio/diarization/speaker_commands.hpp"
#include "repo_fixture.hpp"

namespace qv::database::speaker_memory {
namespace {

namespace cmd = qv::audio::diarization::speaker_commands;
using test::RepoDb;

// A unit vector at `cosine` to the first axis, leaning towards `axis`.
std::vector<float> at_cosine(float cosine, std::size_t axis) {
    // The second component fills the length up to 1: a cosine of 0.6 gives 0.8 on the other axis.
    // Against at_cosine(1.0f, x), which lies wholly on the first axis, the dot product is exactly
    // the given cosine, so tests choose their scores directly. The axis must be between 1 and
    // VOICEPRINT_DIM - 1, as 0 would overwrite the cosine.
    std::vector<float> v(VOICEPRINT_DIM, 0.0f);
    v[0] = cosine;
    v[axis] = std::sqrt(1.0f - cosine * cosine);
    return v;
}

// Sets up meetings, prints and known people through the same calls the application uses, apart
// from the meeting rows, which are inserted directly. The ids are pasted into the SQL, so they
// must not contain a quote.
class SpeakerMemoryTest : public ::testing::Test {
protected:
    void meeting(const std::string& id, const std::string& created = "2026-01-01 10:00:00") {
        db.exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + id + "', 'T " + id + "', '" +
                created + "', '" + created + "')");
    }
    void print(const std::string& m, const std::string& key, std::vector<float> v, const std::string& model = "m1") {
        // Adds to the meeting's prints (store_meeting_prints replaces them all).
        std::vector<MeetingPrint> prints;
        // The blob is read as hex because the query helper returns text.
        auto existing = db.query("SELECT speaker, model, hex(embedding) FROM meeting_voiceprints WHERE meeting_id = '" + m + "'");
        for (const auto& row : existing) {
            std::vector<std::uint8_t> blob;
            // Two hex digits make one byte, so a print of 1024 bytes arrives as 2048 characters.
            for (std::size_t i = 0; i < row[2].size(); i += 2) blob.push_back(std::stoi(row[2].substr(i, 2), nullptr, 16));
            // The fourth and fifth values are not read back but written anew as 20.0f and false,
            // the same as for the new print.
            prints.push_back({row[0], row[1], *decode_blob(blob), 20.0f, false});
        }
        prints.push_back({key, model, std::move(v), 20.0f, false});
        auto r = store_meeting_prints(db.pool(), m, prints);
        ASSERT_TRUE(r) << r.error();
    }
    // A confirmed print of `name` taken from a meeting of its own.
    void known(const std::string& name, std::vector<float> v, const std::string& model = "m1") {
        // The counter makes each id new, as in "g-Ana1" and "g-Ana2", so one name can collect
        // several examples from different meetings.
        const std::string m = "g-" + name + std::to_string(++gallery_);
        meeting(m);
        // The print has to be stored before the naming, because naming copies the print that the
        // meeting holds at that moment.
        print(m, "system:S1", std::move(v), model);
        auto r = cmd::speaker_set_name(*db.state, m, "system:S1", name);
        ASSERT_TRUE(r) << r.error();
    }
    std::vector<Suggestion> suggest(const std::string& m) {
        auto s = suggestions(db.pool(), m);
        // EXPECT, not ASSERT, since a function that returns a value cannot use the latter. After a
        // failure the caller gets an empty list.
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s ? *s : std::vector<Suggestion>{};
    }
    RepoDb db;
    int gallery_ = 0;
};

TEST(SpeakerMemoryRules, NormalisedPrintsAndNamesOfTheUser) {
    // Three inputs cannot become a unit vector: one of the wrong size, one of length zero, which
    // has no direction, and one with a NaN in it.
    EXPECT_EQ(normalized(std::vector<float>(255, 1.0f)).error(), INVALID_VOICEPRINT);
    EXPECT_EQ(normalized(std::vector<float>(256, 0.0f)).error(), INVALID_VOICEPRINT);
    auto nan = std::vector<float>(256, 1.0f);
    nan[3] = NAN;
    EXPECT_FALSE(normalized(nan));
    auto unit = normalized(std::vector<float>(256, 2.0f));
    ASSERT_TRUE(unit);
    // The length is sqrt(256 * 2 * 2) = 32, so each component becomes 2 / 32 = 1/16.
    EXPECT_FLOAT_EQ((*unit)[0], 1.0f / 16.0f);
    // Surrounding white space and case are ignored, but the rest must match in full: "me." and
    // "mei" are other names.
    for (auto [name, me] : std::vector<std::pair<const char*, bool>>{
             {" MOI ", true}, {"Me", true}, {"\tme\n", true}, {"me.", false}, {"mei", false}, {"Ana", false}})
        EXPECT_EQ(is_me_name(name), me) << name;
    const auto blob = encode_blob(*unit);
    ASSERT_EQ(blob.size(), VOICEPRINT_BYTES);
    EXPECT_EQ(*decode_blob(blob), *unit);
    // 1020 bytes are 255 floats, one short of a print, so the size is checked and not just its
    // divisibility by four.
    EXPECT_FALSE(decode_blob(std::vector<std::uint8_t>(1020)));
}

// The best score must reach MIN_SCORE and also lead the second best by MIN_MARGIN; otherwise
// nobody is chosen. A wrong name costs more than no suggestion, so doubtful cases give none.
TEST(SpeakerMemoryRules, DecideNeedsScoreAndMarginIn32BitFloats) {
    using C = std::vector<std::pair<std::string, float>>;
    EXPECT_EQ(decide(C{{"a", 0.81f}}, MIN_SCORE, MIN_MARGIN), "a");
    // The score is high enough, but the lead is just 0.03.
    EXPECT_EQ(decide(C{{"a", 0.81f}, {"b", 0.78f}}, MIN_SCORE, MIN_MARGIN), std::nullopt);
    // Both limits are met at the edge: 0.8 is enough as a score and 0.05 as a lead. The best is
    // listed second, so the order of the candidates does not matter.
    EXPECT_EQ(decide(C{{"b", 0.75f}, {"a", 0.8f}}, MIN_SCORE, MIN_MARGIN), "a");
    EXPECT_EQ(decide(C{{"a", 0.79f}}, MIN_SCORE, MIN_MARGIN), std::nullopt);
    EXPECT_EQ(decide(C{{"a", 0.9f}, {"b", 0.9f}}, MIN_SCORE, MIN_MARGIN), std::nullopt);
    // A NaN cannot be compared, so the lead over it is unknown and even 0.95 is not accepted.
    EXPECT_EQ(decide(C{{"a", 0.95f}, {"b", NAN}}, MIN_SCORE, MIN_MARGIN), std::nullopt);
    EXPECT_EQ(decide(C{}, MIN_SCORE, MIN_MARGIN), std::nullopt);
}

// Follows one named speaker into the three tables involved: the name of the key in the meeting,
// the person, and the voice example copied from the meeting's print.
TEST_F(SpeakerMemoryTest, NamingStoresTrimmedNamesAndCopiesThePrint) {
    meeting("m");
    print("m", "system:S1", at_cosine(1.0f, 1));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", " system:S1 ", " Ana "));
    EXPECT_EQ(db.scalar("SELECT speaker || '|' || display_name FROM speaker_names"), "system:S1|Ana");
    const auto id = db.scalar("SELECT id FROM people WHERE display_name = 'Ana'");
    // The pattern is that of a random UUID: version digit 4, then a variant digit of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The join makes the copy match its source in meeting, key and every byte of the embedding.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM voiceprints v JOIN meeting_voiceprints mv ON mv.meeting_id = v.meeting_id "
                        "AND mv.speaker = v.speaker AND mv.embedding = v.embedding AND length(v.embedding) = 1024 "
                        "WHERE v.person_id = '" + id + "'"),
              "1");

    // "ana" joins Ana; a ninth example of one model keeps the newest 8, another model's stay.
    for (int i = 0; i < 9; ++i) known(i == 0 ? "ana" : "Ana", at_cosine(0.5f, 2 + i));
    known("Ana", at_cosine(0.5f, 40), "m2");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM people"), "1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM voiceprints WHERE model = 'm1'"), "8");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM voiceprints WHERE model = 'm2'"), "1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM voiceprints WHERE meeting_id = 'm'"), "0")
        << "the oldest example was pruned";

    const std::string evil = "'); DROP TABLE people;--";
    // The name contains a quote and SQL, and has to be stored as plain text, with the people table
    // still there for the next query.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", evil));
    EXPECT_EQ(db.scalar("SELECT display_name FROM people WHERE display_name LIKE '%DROP%'"), evil);

    EXPECT_EQ(cmd::speaker_set_name(*db.state, "m", "  ", "Bob").error(), cmd::SPEAKER_REQUIRED);
    EXPECT_EQ(cmd::speaker_set_name(*db.state, "gone", "system:S1", "Bob").error(), MEETING_DELETED);
    // Clearing a name removes the row and the example, twice in a row.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", " "));
    // Clearing a name that is already gone is no error.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", ""));
    // The row left is Ana's on system:S1.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_names WHERE meeting_id = 'm'"), "1");
}

// Every print in the meetings lies on the first axis, so each person's score is the cosine they
// were created with.
TEST_F(SpeakerMemoryTest, SuggestionsNeverFallBackToTheRunnerUp) {
    known("Ana", at_cosine(0.81f, 1));
    meeting("m");
    print("m", "system:S1", at_cosine(1.0f, 100));
    print("m", "system:S10", at_cosine(1.0f, 101));
    auto s = suggest("m");
    ASSERT_EQ(s.size(), 1u) << "one person goes to one speaker only";
    EXPECT_EQ(s[0].display_name, "Ana");
    // "system:S1" is a prefix of "system:S10" and therefore sorts first, which makes the choice
    // between equal scores repeatable.
    EXPECT_EQ(s[0].speaker, "system:S1") << "equal scores: the key first in byte order";
    auto json = cmd::speaker_list_suggestions(*db.state, "m");
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)[0].dump(), R"({"speaker":"system:S1","person_id":")" + s[0].person_id +
                                     R"(","display_name":"Ana","is_me":false})");

    // Answered: S1 gets nothing, S10 may now be offered Ana.
    EXPECT_EQ(cmd::speaker_answer_suggestion(*db.state, "m", "system:S1", s[0].person_id, "Rejected").error(),
              UNKNOWN_ANSWER);
    ASSERT_TRUE(cmd::speaker_answer_suggestion(*db.state, "m", "system:S1", s[0].person_id, "rejected"));
    ASSERT_TRUE(cmd::speaker_answer_suggestion(*db.state, "m", "system:S1", s[0].person_id, "dismissed"));
    // Count and verdict are joined into one text: one row, holding the later answer. A second
    // answer for the same speaker and person replaces the first.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) || verdict FROM speaker_suggestion_feedback"), "1dismissed");
    s = suggest("m");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].speaker, "system:S10");

    // A second person at 0.78 takes the margin away; a named Ana in the meeting gives none either.
    known("Bea", at_cosine(0.78f, 2));
    // Ana's 0.81 leads Bea's 0.78 by 0.03, too little for decide().
    EXPECT_TRUE(suggest("m").empty());
    meeting("n");
    print("n", "system:S1", at_cosine(1.0f, 100));
    // Cid's 0.99 is 0.18 above Ana's 0.81, so the lead is large enough and one suggestion comes
    // back.
    known("Cid", at_cosine(0.99f, 3));
    ASSERT_EQ(suggest("n").size(), 1u);
    // "CID" finds Cid whatever the case. From now on he is taken in this meeting, by a key that
    // has no print of its own.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "n", "mic:S9", "CID"));
    EXPECT_TRUE(suggest("n").empty()) << "the best person is named in the meeting: no runner-up";
    EXPECT_EQ(cmd::speaker_answer_suggestion(*db.state, "gone", "s", "p", "rejected").error(), MEETING_DELETED);
}

// Builds two people with one example each, plus a third name row that has no print, then merges
// them and forgets the result. The counts below follow from these numbers.
TEST_F(SpeakerMemoryTest, RenameMergesAndForgetLeavesOptOuts) {
    known("Ann", at_cosine(0.5f, 1));
    known("Anne", at_cosine(0.5f, 2));
    meeting("m");
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "mic:S1", "ANN"));
    EXPECT_EQ(cmd::speaker_rename_person(*db.state, " ", "x").error(), NAME_REQUIRED);
    // The target name exists already, so the rename joins the two people: one person with both
    // examples. All three name rows take the new spelling, also the one written "ANN".
    ASSERT_TRUE(cmd::speaker_rename_person(*db.state, "Ann", "Anne"));
    EXPECT_EQ(db.scalar("SELECT group_concat(display_name) FROM people"), "Anne");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM voiceprints"), "2");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_names WHERE display_name = 'Anne'"), "3");

    // The first key is named Anne and the second has no name, which shows whose prints forgetting
    // removes.
    print("m", "mic:S1", at_cosine(1.0f, 5));
    print("m", "mic:S2", at_cosine(1.0f, 6));
    const auto id = db.scalar("SELECT id FROM people");
    ASSERT_TRUE(cmd::speaker_forget_person(*db.state, id));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM people"), "0");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM voiceprints"), "0");
    // One opt-out for each of the three keys that carried the name: one in each gallery meeting,
    // and mic:S1 in "m".
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_memory_opt_out"), "3");
    EXPECT_EQ(db.scalar("SELECT group_concat(speaker) FROM meeting_voiceprints"), "mic:S2");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_names"), "3") << "names stay";
    // Forgetting an id that no longer exists succeeds, so the command can be repeated.
    ASSERT_TRUE(cmd::speaker_forget_person(*db.state, id));

    // An opted-out key gets no meeting print; naming it again lifts the key.
    print("m", "mic:S1", at_cosine(1.0f, 5));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM meeting_voiceprints WHERE speaker = 'mic:S1'"), "0");
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "mic:S1", "Anne"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_memory_opt_out WHERE meeting_id = 'm'"), "0");
}

// A person has to be backed by a name in some meeting or by a voice example. When a rename or a
// clear takes away the last of these, the person goes too.
TEST_F(SpeakerMemoryTest, RenamingOrClearingASpeakerLeavesNoPersonWithNothingBehindThem) {
    // The inner query sorts the names, which keeps the joined text the same from run to run. With
    // no people group_concat gives SQL NULL, which reads as "NULL".
    auto people = [&] {
        return db.scalar(
            "SELECT group_concat(display_name, ',') FROM "
            "(SELECT display_name FROM people ORDER BY display_name)");
    };
    meeting("m");
    // Without a voice: the person stands only on the name, and goes with it.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S1", "Dana"));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S1", "Dina"));
    EXPECT_EQ(people(), "Dina");
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S1", ""));
    EXPECT_EQ(people(), "NULL") << "no one left";

    // With a voice: the example moves to the new name; a person still named elsewhere stays.
    known("Ana", at_cosine(0.5f, 1));
    print("m", "system:S2", at_cosine(1.0f, 2));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", "ana"));
    // Ana loses this example and this name but still has her gallery meeting, so she stays next to
    // the new Bo.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", "Bo"));
    EXPECT_EQ(people(), "Ana,Bo");
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S3", "Bo"));
    // The example moves on to Cy, and Bo is left without a voice. The name on system:S3 is enough
    // to keep him.
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", "Cy"));
    EXPECT_EQ(people(), "Ana,Bo,Cy") << "Bo is still the name of system:S3";
    const auto cy = db.scalar("SELECT id FROM people WHERE display_name = 'Cy'");
    meeting("n");
    print("n", "system:S1", at_cosine(1.0f, 2));
    // Gives Cy a row of feedback, so that the rename below has to remove it along with the person.
    ASSERT_TRUE(cmd::speaker_answer_suggestion(*db.state, "n", "system:S1", cy, "dismissed"));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "system:S2", "Dee"));
    EXPECT_EQ(people(), "Ana,Bo,Dee");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_suggestion_feedback"), "0");

    auto overview = people_overview(db.pool());
    ASSERT_TRUE(overview) << overview.error();
    // States the rule for the whole directory: no entry may lack both meetings and voice examples.
    for (const auto& e : *overview) EXPECT_FALSE(e.meetings.empty() && e.voiceprints == 0) << e.display_name;
}

// Names typed in different case form one entry, people without any meeting are listed too, and the
// entry's dates and seconds are gathered over its meetings.
TEST_F(SpeakerMemoryTest, OverviewGroupsWrittenFormsAndKeepsEveryPerson) {
    for (auto [m, created] : std::vector<std::pair<const char*, const char*>>{
             {"a", "2026-01-01 10:00:00"}, {"b", "2026-02-01 10:00:00"}, {"c", "2026-03-01 10:00:00"}, {"d", "2026-04-01 10:00:00"}})
        meeting(m, created);
    // The first passage lasts 4.5 - 1.0 = 3.5 seconds. The second has no end and adds nothing, so
    // the total stays at 3.5.
    db.exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker, audio_start_time, audio_end_time) "
            "VALUES ('t1', 'b', 'x', '', 'system:S1', 1.0, 4.5), ('t2', 'b', 'y', '', 'system:S1', 10.0, NULL)");
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "a", "system:S1", "nico"));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "b", "system:S1", "Nico"));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "c", "system:S1", "Nico"));
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "d", "system:S1", "NICO"));
    db.exec("DELETE FROM people");  // names typed without a person behind them
    // The two names differ in the case of an accented letter, and that is not folded: they stay
    // two people.
    db.exec("INSERT INTO people (id, display_name) VALUES ('p1', 'Élise'), ('p2', 'élise')");
    auto overview = people_overview(db.pool());
    ASSERT_TRUE(overview) << overview.error();
    std::vector<std::string> names;
    for (const auto& e : *overview) names.push_back(e.display_name);
    // "Nico" was written in two of the four meetings, the other forms once each, and it is the
    // form shown for the group.
    EXPECT_EQ(names, (std::vector<std::string>{"Nico", "Élise", "élise"}));
    const auto& nico = (*overview)[0];
    EXPECT_FALSE(nico.person_id);
    ASSERT_EQ(nico.meetings.size(), 4u);
    // Meetings are listed newest first, and last_seen is the date of that first one.
    EXPECT_EQ(nico.meetings[0].meeting_id, "d");
    EXPECT_EQ(nico.last_seen, "2026-04-01 10:00:00");
    EXPECT_DOUBLE_EQ(nico.total_seconds, 3.5);
    auto json = cmd::speaker_people_overview(*db.state);
    ASSERT_TRUE(json);
    // With no meetings there is nothing to date or add up: last_seen is null, the lists are empty
    // and the total is 0.0.
    EXPECT_EQ((*json)[2].dump(),
              R"({"person_id":"p2","display_name":"élise","is_me":false,"voiceprints":0,"meetings":[],"maybe":[],)"
              R"("last_seen":null,"total_seconds":0.0})");
    auto people = cmd::speaker_list_people(*db.state);
    ASSERT_TRUE(people);
    // Two, not three: this list holds the stored people, while the overview also has an entry for
    // the name without a person.
    EXPECT_EQ(people->size(), 2u);
}

// The passages are chosen so that each rule shows: t1 has a speaker, t2 has none, and o1 belongs
// to another meeting.
TEST_F(SpeakerMemoryTest, AssignIsAllOrNothingAndKeysAreListedOnce) {
    meeting("m");
    meeting("other");
    db.exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker, audio_start_time, audio_end_time) "
            "VALUES ('t1', 'm', 'x', '', 'system:S1', 1.0, 2.0), ('t2', 'm', 'y', '', NULL, 2.0, 3.0), "
            "('o1', 'other', 'z', '', 'system:S1', 1.0, 2.0)");
    // t1 would be valid alone, but o1 is not in this meeting, so the whole call is refused and no
    // override is written.
    auto bad = cmd::speaker_assign(*db.state, "m", {"t1", "o1"}, "mic:S1");
    EXPECT_EQ(bad.error(),
              "Failed to assign speaker: encountered unexpected or invalid data: Some selected passages are no longer "
              "available. Reload the transcript and select them again; no speaker changes were applied.");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_overrides"), "0");
    // The speaker is checked even when there are no passages to assign.
    EXPECT_EQ(cmd::speaker_assign(*db.state, "m", {}, " ").error(), cmd::SPEAKER_REQUIRED);
    // The id given twice counts twice in the answer, though it is one passage; reverting it below
    // counts 1.
    EXPECT_EQ(*cmd::speaker_assign(*db.state, "m", {"t2", "t2"}, " mic:S1 "), Json(2));
    // The override remembers the speaker it replaced, which was NULL for t2.
    EXPECT_EQ(db.scalar("SELECT speaker || '|' || IFNULL(original_speaker, 'null') FROM speaker_overrides"),
              "mic:S1|null");
    ASSERT_TRUE(cmd::speaker_set_name(*db.state, "m", "mic:S7", "Zed"));
    auto keys = cmd::speaker_list_keys(*db.state, "m");
    ASSERT_TRUE(keys);
    std::vector<std::string> got(keys->begin(), keys->end());
    std::sort(got.begin(), got.end());
    // The keys come from three places: mic:S1 from the override, mic:S7 from a name alone, and
    // system:S1 from a transcript. The list was sorted first, so its own order is not part of the
    // check.
    EXPECT_EQ(got, (std::vector<std::string>{"mic:S1", "mic:S7", "system:S1"}));
    // A range may start and end at the same moment. t1 ends at 2.0 and is not counted, t2 starts
    // there and is, and its row shows the assigned speaker.
    auto preview = cmd::speaker_preview_range(*db.state, "m", 2.0, 2.0);
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["total"], 1);
    EXPECT_EQ((*preview)["rows"][0]["speaker"], "mic:S1");
    EXPECT_EQ(cmd::speaker_preview_range(*db.state, "m", 3.0, 2.0).error(), cmd::RANGE_REVERSED);
    // Only t2 had an override, so t1 is passed over without an error and is not counted.
    EXPECT_EQ(*cmd::speaker_revert(*db.state, "m", {"t1", "t2"}), Json(1));
}

}  // namespace
}  // namespace qv::database::speaker_memory
