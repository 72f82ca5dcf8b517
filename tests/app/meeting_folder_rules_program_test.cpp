// A meeting's folder is outside input: the page names it when it saves a meeting, and the meeting's
// files are rewritten there later. Through the real program, headless: a folder is stored only when it
// is a meeting folder directly inside the recordings folder, each writer checks the stored folder
// again (links resolved) when it writes, and the checkpoint recovery reads no checkpoint that lies
// outside the meeting's own ".checkpoints", joins only the checkpoints the recording wrote and never
// removes audio it did not save.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::Json;

constexpr const char* REFUSED = "Meeting folder is not inside the recordings folder: ";
constexpr const char* VICTIM_METADATA = R"({"keep":true})";

struct FolderRules : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(app.port(), 0) << app.log();
        ASSERT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();
        fs::create_directories(root);
        qv::test::write_file(victim / "metadata.json", VICTIM_METADATA);
    }

    // A folder as the recording makes it, directly in the recordings folder.
    fs::path meeting_folder(const std::string& name) {
        const fs::path folder = root / (name + "_2026-12-17_05-00_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc");
        fs::create_directories(folder);
        qv::test::write_file(folder / "metadata.json", R"({"status":"completed"})");
        return folder;
    }

    std::string save(const std::string& folder) {
        return app.call(
            "api_save_transcript",
            Json{{"meetingTitle", "Sync"}, {"transcripts", Json::array()}, {"folderPath", folder}});
    }

    std::size_t meetings() { return app.result("api_get_meetings").size(); }

    qv::test::HeadlessProgram app;
    fs::path root = qv::audio::recording::get_default_recordings_folder();
    fs::path victim = qv::test::make_temp_dir("victim");
};

TEST_F(FolderRules, OnlyAMeetingFolderOfTheRecordingsFolderIsStored) {
    const fs::path meeting = meeting_folder("kept");
    const fs::path link = root / "Link_2026-12-17_05-00_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";
    fs::create_directory_symlink(victim, link);
    struct Case {
        std::string folder;
        bool stored;
    } cases[] = {
        {victim.string(), false},                                              // anywhere the user can write
        {link.string(), false},                                                // a link out of the folder
        {(meeting / ".." / ".." / ".." / victim.filename()).string(), false},  // climbing out
        {root.string(), false},                                                // the recordings folder itself
        {(meeting / "nested").string(), false},                                // not directly in it
        {"relative/folder", false},
        {"", false},
        {meeting.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::size_t before = meetings();
        const std::string answer = save(c.folder);
        if (c.stored) {
            EXPECT_EQ(answer.substr(0, 4), "200 ") << answer;
            EXPECT_EQ(meetings(), before + 1);
        } else {
            EXPECT_EQ(answer,
                      "400 " + Json(std::string("Failed to save transcript: ") + REFUSED + c.folder).dump());
            EXPECT_EQ(meetings(), before);
        }
    }
    EXPECT_EQ(qv::test::read_file(victim / "metadata.json"), VICTIM_METADATA);
}

// The meeting was saved with its own folder, which was then replaced by a link to another folder: no
// writer follows it.
TEST_F(FolderRules, WritersCheckTheStoredFolderAgainWhenTheyWrite) {
    const fs::path meeting = meeting_folder("swapped");
    const std::string saved = save(meeting.string());
    ASSERT_EQ(saved.substr(0, 4), "200 ") << saved;
    const std::string id = Json::parse(saved.substr(4))["meeting_id"];
    fs::rename(meeting, qv::test::make_temp_dir("moved") / "meeting");
    fs::create_directory_symlink(victim, meeting);
    qv::test::write_file(victim / "audio.wav", "RIFF");

    const std::string refusal = "400 " + Json(REFUSED + meeting.string()).dump();
    struct Case {
        const char* command;
        Json args;
    } cases[] = {
        {"api_save_meeting_summary_language", {{"meetingId", id}, {"summaryLanguage", "fr"}}},
        {"api_save_meeting_detected_summary_language",
         {{"meetingId", id}, {"detectedSummaryLanguage", "de"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(app.call(c.command, c.args), refusal) << c.command;

    auto events = app.events();
    const Json start = {{"meetingId", id},
                        {"meetingFolderPath", meeting.string()},
                        {"language", nullptr},
                        {"model", nullptr},
                        {"provider", "parakeet"}};
    ASSERT_EQ(app.call("start_retranscription_command", start).substr(0, 4), "200 ") << app.log();
    auto error = events->wait_for_event("retranscription-error", std::chrono::seconds(60));
    ASSERT_TRUE(error) << "awaited retranscription-error\n" << app.log();
    EXPECT_EQ((*error)["error"], REFUSED + meeting.string());

    EXPECT_EQ(qv::test::read_file(victim / "metadata.json"), VICTIM_METADATA);
    EXPECT_FALSE(fs::exists(victim / "transcripts.json"));
}

TEST_F(FolderRules, RecoveryReadsOnlyTheMeetingsOwnCheckpoints) {
    // Checkpoints elsewhere, reached through a ".checkpoints" link or through links to each file.
    fs::create_directories(victim / "chunks");
    qv::test::write_file(victim / "chunks" / "audio_chunk_000.mp4", "not a checkpoint of this meeting");
    const fs::path linked_dir = meeting_folder("linkeddir");
    fs::create_directory_symlink(victim / "chunks", linked_dir / ".checkpoints");
    const fs::path linked_files = meeting_folder("linkedfile");
    fs::create_directories(linked_files / ".checkpoints");
    fs::create_symlink(victim / "chunks" / "audio_chunk_000.mp4",
                       linked_files / ".checkpoints" / "audio_chunk_000.mp4");

    for (const fs::path& folder : {linked_dir, linked_files}) {
        SCOPED_TRACE(folder.filename().string());
        const Json args = {{"meetingFolder", folder.string()}, {"sampleRate", 48000}};
        EXPECT_EQ(app.call("has_audio_checkpoints", args), "200 false");
        const std::string recovered = app.call("recover_audio_from_checkpoints", args);
        ASSERT_EQ(recovered.substr(0, 4), "200 ") << recovered;
        EXPECT_EQ(Json::parse(recovered.substr(4))["status"], "none") << recovered;
        EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
    }
    EXPECT_FALSE(fs::exists(victim / "chunks" / "concat_list.txt"));
}

namespace rec = qv::audio::recording;

std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.0575f * static_cast<float>(i));
    return samples;
}

double seconds_of(const fs::path& file) {
    auto length = rec::read_mp4_audio_length(file);
    return length ? static_cast<double>(length->ticks) / length->timescale : 0.0;
}

// A folder as a recording that a SIGKILL ended at 40.15 s leaves it: checkpoint 000 with the first
// 30 s, the 10.15 s since then in the tail. The recording's own writer makes it, then goes as a
// killed program goes: without its stop.
fs::path killed_recording(const fs::path& folder, bool with_checkpoint) {
    fs::create_directories(folder / ".checkpoints");
    auto saver = rec::IncrementalAudioSaver::create(folder, 48000);
    EXPECT_TRUE(saver.has_value());
    if (with_checkpoint) {
        EXPECT_TRUE(saver->add_chunk(tone(30.0)).has_value());
    }
    EXPECT_TRUE(saver->add_chunk(tone(10.15)).has_value());
    return folder / ".checkpoints";
}

TEST_F(FolderRules, RecoveryKeepsTheAudioSinceTheLastCheckpointWhateverLiesBesideIt) {
    using Damage = std::function<void(const fs::path& checkpoints)>;
    const auto next = [](const fs::path& dir) { return dir / "audio_chunk_001.mp4"; };
    struct Case {
        const char* what;
        bool with_checkpoint;
        Damage damage;
        double seconds;
        unsigned chunks;
    } cases[] = {
        {"nothing beside it", true, [](const fs::path&) {}, 40.15, 2},
        {"an empty file at the next name", true,
         [&](const fs::path& d) { qv::test::write_file(next(d), ""); }, 40.15, 2},
        {"half a checkpoint at the next name", true,
         [&](const fs::path& d) {
             const std::string whole = qv::test::read_file(d / "audio_chunk_000.mp4");
             qv::test::write_file(next(d), whole.substr(0, whole.size() / 2));
         },
         40.15, 2},
        {"a folder at the next name", true, [&](const fs::path& d) { fs::create_directory(next(d)); }, 40.15,
         2},
        {"a link at the next name", true,
         [&](const fs::path& d) { fs::create_symlink(d / "audio_chunk_000.mp4", next(d)); }, 40.15, 2},
        {"a stray copy at another number", true,
         [](const fs::path& d) { fs::copy_file(d / "audio_chunk_000.mp4", d / "audio_chunk_005.mp4"); },
         40.15, 2},
        {"the tail alone", false, [](const fs::path&) {}, 10.15, 1},
        // A folder of the version before the checkpoint list, damaged the same way.
        {"an older folder with an empty file at the next name", true,
         [&](const fs::path& d) {
             fs::remove(d / "checkpoints.list");
             qv::test::write_file(next(d), "");
         },
         40.15, 2},
        {"an older folder with a stray copy", true,
         [](const fs::path& d) {
             fs::remove(d / "checkpoints.list");
             fs::copy_file(d / "audio_chunk_000.mp4", d / "audio_chunk_007.mp4");
         },
         40.15, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = meeting_folder("killed" + std::to_string(n++));
        const fs::path dir = killed_recording(folder, c.with_checkpoint);
        ASSERT_TRUE(fs::exists(dir / "audio_tail.raw"));
        c.damage(dir);
        const Json args = {{"meetingFolder", folder.string()}, {"sampleRate", 48000}};
        EXPECT_EQ(app.call("has_audio_checkpoints", args), "200 true");
        const Json status = app.result("recover_audio_from_checkpoints", args);
        EXPECT_EQ(status["status"], "success") << status.dump() << app.program().log_tail();
        EXPECT_EQ(status["chunk_count"], c.chunks) << status.dump();
        EXPECT_NEAR(seconds_of(folder / "audio.mp4"), c.seconds, 0.05) << app.program().log_tail();
        EXPECT_NEAR(status["estimated_duration_seconds"].get<double>(), c.seconds, 0.05);
        // The tail went only with its audio in the joined file; what lay beside it stays untouched.
        EXPECT_FALSE(fs::exists(dir / "audio_tail.raw"));
        if (std::string(c.what).find("next name") != std::string::npos) {
            std::error_code ec;
            EXPECT_TRUE(fs::exists(fs::symlink_status(next(dir), ec)));
        }
        // A second recovery joins the same audio.
        EXPECT_NEAR(
            app.result("recover_audio_from_checkpoints", args)["estimated_duration_seconds"].get<double>(),
            c.seconds, 0.05);
    }
}

// A tail whose audio cannot be written as a checkpoint stays, whole, for a later recovery.
TEST_F(FolderRules, ATailThatCannotBeSavedStaysForTheNextRecovery) {
    const fs::path folder = meeting_folder("readonly");
    const fs::path dir = killed_recording(folder, true);
    qv::test::write_file(dir / "audio_chunk_001.mp4", "");
    // The encoder cannot write where the tail's checkpoint is made (the first free name, 002).
    qv::test::write_file(dir / "audio_chunk_002.mp4.tail" / "in-the-way", "");
    const std::string tail = qv::test::read_file(dir / "audio_tail.raw");
    const Json args = {{"meetingFolder", folder.string()}, {"sampleRate", 48000}};
    const std::string refused = app.call("recover_audio_from_checkpoints", args);
    EXPECT_EQ(refused.substr(0, 4), "400 ") << refused;
    EXPECT_EQ(qv::test::read_file(dir / "audio_tail.raw"), tail);
    EXPECT_FALSE(fs::exists(folder / ".audio-finalized"));
    EXPECT_FALSE(fs::exists(dir / "audio_chunk_002.mp4"));

    fs::remove_all(dir / "audio_chunk_002.mp4.tail");

    const Json status = app.result("recover_audio_from_checkpoints", args);
    EXPECT_EQ(status["status"], "success") << status.dump();
    EXPECT_NEAR(seconds_of(folder / "audio.mp4"), 40.15, 0.05);
    EXPECT_FALSE(fs::exists(dir / "audio_tail.raw"));
    EXPECT_EQ(app.call("cleanup_checkpoints", args), "200 null");
}

}  // namespace

// A recording's transcript file that cannot be read gives no lines, and says so: its path, and the
// copy kept beside it before anything can rewrite it; a readable one says nothing.
TEST_F(FolderRules, ADamagedTranscriptFileIsSaidWithTheCopyKeptBesideIt) {
    const fs::path folder = meeting_folder("damaged");
    const std::string damaged = R"({"segments": [{"text": "Hello"}, {"text": "wor)";
    qv::test::write_file(folder / "transcripts.json", damaged);
    const Json contents = app.result("inspect_meeting_folder", Json{{"meetingFolder", folder.string()}});
    EXPECT_TRUE(contents["segments"].empty()) << contents.dump();
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("transcripts.json.damaged-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u) << app.log();
    EXPECT_EQ(qv::test::read_file(copies[0]), damaged);
    ASSERT_TRUE(contents["transcript_problem"].is_string()) << contents.dump();
    const std::string problem = contents["transcript_problem"];
    EXPECT_NE(problem.find((folder / "transcripts.json").string()), std::string::npos) << problem;
    EXPECT_NE(problem.find("A copy of it was kept at " + copies[0].string()), std::string::npos) << problem;
    // The log reaches this process through a pipe: wait for the line rather than read it at once.
    EXPECT_TRUE(app.program().wait_log("The transcript file \"" + (folder / "transcripts.json").string() +
                                       "\" is damaged"));

    // Asked again, the same copy is named.
    const Json again = app.result("inspect_meeting_folder", Json{{"meetingFolder", folder.string()}});
    EXPECT_EQ(again["transcript_problem"], contents["transcript_problem"]);

    const fs::path fine = meeting_folder("fine");
    qv::test::write_file(fine / "transcripts.json", R"({"segments": [{"text": "Hello"}]})");
    const Json read = app.result("inspect_meeting_folder", Json{{"meetingFolder", fine.string()}});
    EXPECT_EQ(read["segments"].size(), 1u);
    EXPECT_TRUE(read["transcript_problem"].is_null()) << read.dump();
}
