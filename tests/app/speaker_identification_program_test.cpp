// Speaker identification through the running program's bridge: a meeting saved with its lines and
// names, its audio in the default recordings folder, a scripted helper named by QUORVANTELIX_MIRELKAST.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "audio/recording/recordings_folder.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::HeadlessProgram;
using qv::test::Json;

// A transcript line as the page saves it: its id is its text, heard from `a` to `b` seconds.
Json line(const std::string& id, const char* speaker, double a, double b) {
    // `duration` is derived, so a line from 2 to 5 gets 3. The timestamp is the same for all
    // lines, and order in time comes from the start and end seconds.
    return Json{{"id", id},
                {"text", id},
                {"timestamp", "00:00"},
                {"speaker", speaker},
                {"audio_start_time", a},
                {"audio_end_time", b},
                {"duration", b - a}};
}

// The helper is a script with fixed answers, so the labels depend on how the program maps them to
// the saved lines. One line starts with a named speaker and one is assigned by hand, and both
// labels have to survive.
TEST(SpeakerIdentificationInProgram, ASavedMeetingIsRelabelledAndAnswersInKeyOrder) {
    const fs::path helper = qv::test::make_temp_dir("helper") / "mirelkast";
    std::string profiles;
    for (int p = 1; p <= 2; ++p) {
        std::string e = "[";
        // Each embedding has 256 numbers, all zero except a 1 at index p. The two voices therefore
        // share no direction and cannot be taken for the same one.
        for (int i = 0; i < 256; ++i) e += std::string(i ? "," : "") + (i == p ? "1" : "0");
        profiles += "echo '{\"embedding\":" + e + "],\"model\":\"tag\",\"profile\":\"" + std::to_string(p) +
                    "\",\"seconds\":20}'\n";
    }
    // The script reads its input to the end before it answers, so the program does not write into
    // a closed pipe. The spans run from 30 to 60 while the audio lasts 30 seconds; the expected
    // labels come out with a shift of 30: l2 at 12 to 15 falls at 42 to 45, in profile 2.
    qv::test::write_file(helper,
                         "#!/bin/sh\ncat >/dev/null\necho '[30,40,\"1\",0.9]'\necho '[40,50,\"2\",0.9]'\n"
                         "echo '[50,60,\"1\",0.9]'\n" +
                             profiles);
    ::chmod(helper.c_str(), 0700);
    qv::test::ProgramOptions options;
    options.env = {{"QUORVANTELIX_MIRELKAST", helper.string()}};
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();

    const fs::path folder = qv::audio::recording::get_default_recordings_folder() / "Tones";
    fs::create_directories(folder);
    // Three tones of 10 seconds each, where the first and third are the same voice. The lines lie
    // within the tones: l1 in the first, l2 in the second, l3 and l4 in the third.
    ASSERT_TRUE(qv::test::write_tones_wav(folder / "audio.wav", 16000, {440, 880, 440}, 10, 0.3));
    const Json saved = app.result("api_save_transcript",
                                  {{"meetingTitle", "Tones"},
                                   {"transcripts",
                                    {line("l1", "system:S1", 2, 5), line("l2", "system:S9", 12, 15),
                                     line("l3", "system:S9", 22, 26), line("l4", "system:S9", 27, 28)}},
                                   {"folderPath", folder.string()},
                                   {"speakerNames", {{"system:S1", "Ana"}}}});
    const std::string id = saved["meeting_id"];
    const Json rows =
        app.result("speaker_preview_range", {{"meetingId", id}, {"startSeconds", 0}, {"endSeconds", 30}});
    ASSERT_EQ(rows["total"], 4) << rows.dump();
    // Assigns l4 by hand, using the id from the fourth row of the preview. The answer counts one
    // changed line.
    ASSERT_EQ(
        app.call("speaker_assign",
                 {{"meetingId", id}, {"transcriptIds", {rows["rows"][3]["id"]}}, {"speaker", "mic:S2"}}),
        "200 1");

    // Two lines change. l2 gets a new key for the second voice, and l3 joins Ana's system:S1
    // because it shares her profile. l1 already has that key, and l4 keeps its manual label
    // although the first voice spoke there.
    EXPECT_EQ(app.call("speaker_identify_recording", {{"meetingId", id}}, 120),
              R"(200 {"updated_segments":2,"detected_speakers":2,"suggestions":[]})")
        << app.log();
    const Json after =
        app.result("speaker_preview_range", {{"meetingId", id}, {"startSeconds", 0}, {"endSeconds", 30}});
    std::vector<std::string> speakers;
    for (const auto& r : after["rows"]) speakers.push_back(r["speaker"]);
    EXPECT_EQ(speakers, (std::vector<std::string>{"system:S1", "recording:S1", "system:S1", "mic:S2"}));
    // An unknown meeting gets the same answer as one without audio.
    EXPECT_EQ(app.call("speaker_identify_recording", {{"meetingId", "no-such-meeting"}}),
              R"(400 "This meeting has no saved audio recording.")");
}

// The real helper over the generated stand-in models (pure tones as voices): a meeting where Ana is
// named stores her voiceprint; a second meeting of the same voice gets her name suggested.
TEST(SpeakerIdentificationInProgram, TheRealHelperStoresVoiceprintsAndNamesTheSameVoiceInTheNextMeeting) {
    const fs::path cache =
        fs::path(std::getenv("XDG_DATA_HOME")) / "Brenovaxis" / "Models" / "speaker-diarization";
    // The recursive copy creates the last folder but not those above it, so they have to exist
    // first.
    fs::create_directories(cache.parent_path());
    fs::copy(qv::test::in_build(MIRELKAST_TEST_MODELS_DIR), cache,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    qv::test::ProgramOptions options;
    options.env = {{"QUORVANTELIX_MIRELKAST", qv::test::in_build_text(MIRELKAST_BINARY)}};
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();

    // Three voices of 40 s each; Ana speaks first.
    auto save = [&](const std::string& title, const Json& names) {
        const fs::path folder = qv::audio::recording::get_default_recordings_folder() / title;
        fs::create_directories(folder);
        // Three tones of 40 seconds make 120 seconds of audio.
        EXPECT_TRUE(qv::test::write_tones_wav(folder / "audio.wav", 16000, {300, 700, 1300}, 40, 0.3, true));
        Json lines = Json::array();
        for (int i = 0; i < 12; ++i) {
            lines.push_back(line(title + std::to_string(i), i < 4 ? "system:S1" : "system:S2", 10.0 * i + 2,
                                 10.0 * i + 8));
        }
        const Json saved = app.result("api_save_transcript", {{"meetingTitle", title},
                                                              {"transcripts", lines},
                                                              {"folderPath", folder.string()},
                                                              {"speakerNames", names}});
        return saved["meeting_id"].get<std::string>();
    };
    const std::string first = save("First", {{"system:S1", "Ana"}});
    const std::string done = app.call("speaker_identify_recording", {{"meetingId", first}}, 300);
    // Checks that the answer starts with "200 ", which also makes it valid to cut off those four
    // characters before parsing.
    ASSERT_EQ(done.rfind("200 ", 0), 0u) << done << app.log();
    // Ana's named lines keep their key: the other two voices relabel the other eight lines.
    EXPECT_EQ(Json::parse(done.substr(4)).dump(),
              R"({"updated_segments":8,"detected_speakers":2,"suggestions":[]})");
    const Json people = app.result("speaker_list_people", Json::object());
    // Three voices were heard, but one person is stored: the voice that had a name.
    ASSERT_EQ(people.size(), 1u) << people.dump();
    EXPECT_EQ(people[0]["display_name"], "Ana");

    // Saved without names, so a suggestion of "Ana" can come from nothing but the voiceprint kept
    // from the first meeting. The other title gives it its own folder and line ids.
    const std::string second = save("Second", Json::object());
    const std::string again = app.call("speaker_identify_recording", {{"meetingId", second}}, 300);
    ASSERT_EQ(again.rfind("200 ", 0), 0u) << again << app.log();
    const Json suggestions = Json::parse(again.substr(4))["suggestions"];
    ASSERT_EQ(suggestions.size(), 1u) << again;
    EXPECT_EQ(suggestions[0]["display_name"], "Ana");
    // The voice Ana has in the second meeting is the one that spoke its first 40 seconds.
    const Json rows =
        app.result("speaker_preview_range", {{"meetingId", second}, {"startSeconds", 0}, {"endSeconds", 40}});
    // The rows are read after the identification, so the suggested key is compared with the label
    // the first line has now.
    EXPECT_EQ(rows["rows"][0]["speaker"], suggestions[0]["speaker"]) << rows.dump();
}

}  // namespace
