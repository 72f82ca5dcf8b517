// The import job in process, on the real Silero VAD and the scripted Whisper engine: the events of a
// run, what it stores, and its refusals, failures and cancellation.
#include "audio/import/import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/import/import_fixture.hpp"

namespace qv::audio::import {
namespace {

namespace fs = std::filesystem;
using qv::test::ImportFixture;

// Runs whole imports through the fixture and checks each one from outside: the events it sends,
// the rows it stores and the meeting folders it leaves on disk. The audio is generated once and
// shared through files(). A test first prepares the scripted engine or the services, then starts a
// run and takes its closing event from wait_final(). To fail or cancel at a known point, a test
// sets a hook on the event recorder and acts when a chosen progress report passes.
struct Files {
    fs::path dir = qv::test::make_temp_dir("import-audio");
    fs::path speech = dir / "speech.wav";
    fs::path two = dir / "two.wav";
    fs::path silent = dir / "silent.wav";
    Files() {
        qv::test::speech_wav(speech, "The budget review moves to Thursday afternoon");
        qv::test::speech_wav(dir / "b.wav", "Please send the slides before noon");
        // Four seconds of silence to go between the two sentences. sox joins files only when their
        // sample rates and channel counts agree, so this format has to match that of the speech
        // files.
        qv::test::make_fixture("sox -n -r 22050 -c 1 -b 16 '" + (dir / "gap.wav").string() + "' trim 0 4");
        // Sentence, gap, sentence: the long pause lets the VAD cut at least two segments, which
        // the test that fails on the second segment depends on.
        qv::test::make_fixture("sox '" + speech.string() + "' '" + (dir / "gap.wav").string() + "' '" +
                               (dir / "b.wav").string() + "' '" + two.string() + "'");
        qv::test::make_fixture("sox -n -r 16000 -c 1 -b 16 '" + silent.string() + "' trim 0 3");
    }
};
// The static is built on the first call, so the speech synthesis and the sox runs happen once per
// process however many tests use them.
const Files& files() {
    static Files f;
    return f;
}

// A file that cannot be opened reads as an empty string, which the JSON parser then rejects by
// throwing, so a missing output file still fails the test.
std::string read(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(ImportFixture, SpeechBecomesAMeetingWithRowsAndFiles) {
    // The blanks around the text are deliberate: the row check below expects the sentence without
    // them.
    backend_->set_segments({std::string(" Budget review on Thursday. ")});
    std::vector<bool> unloads;  // the Parakeet flag of each unload after the run
    services_->unload_after_batch = [&](const std::string& engine) {
        unloads.push_back(engine == "parakeet");
    };
    // Only exactly "parakeet" selects Parakeet.
    run({files().speech.string(), "Q3/Review", "en", "tiny", "Parakeet"});
    // One unload, and not of Parakeet. The capital P in the job's engine name makes the run fall
    // to Whisper.
    EXPECT_EQ(unloads, std::vector<bool>{false});

    auto final = events_->wait_final();
    ASSERT_TRUE(final);
    ASSERT_EQ(final->name, "import-complete") << final->payload.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : final->payload.items()) keys.push_back(k);
    // Compares the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_seconds", "meeting_id", "segments_count", "title"}));
    EXPECT_EQ(final->payload["title"], "Q3/Review");
    const std::string id = final->payload["meeting_id"];
    const std::size_t segments = final->payload["segments_count"];
    EXPECT_GE(segments, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", id), segments);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ? AND title = 'Q3/Review'", id), 1u);
    // The scripted engine gives the same sentence for every segment, so the count equals the
    // number of segments only if each row has the trimmed text and a positive length.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ? AND transcript = "
                    "'Budget review on Thursday.' AND audio_end_time > audio_start_time",
                    id),
              segments);

    // The progress table from the first step to the last, in order.
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (auto& e : events_->named("import-progress"))
        seen.emplace_back(e.payload["stage"], e.payload["progress_percentage"]);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(events_->named("import-progress").front().payload["message"], "Creating meeting folder...");
    EXPECT_EQ(events_->named("import-progress").back().payload["message"], "Import complete");
    const std::vector<std::pair<std::string, std::uint32_t>> milestones = {
        {"copying", 5}, {"copying", 10},      {"decoding", 15}, {"decoding", 20}, {"resampling", 20},
        {"vad", 25},    {"transcribing", 30}, {"saving", 85},   {"saving", 90},   {"complete", 100}};
    // The milestones must appear in this order, but other reports may lie between them. Each
    // search starts at the previous match rather than after it, which is harmless because no two
    // milestones are equal.
    std::size_t at = 0;
    for (const auto& m : milestones) {
        auto it = std::find(seen.begin() + static_cast<std::ptrdiff_t>(at), seen.end(), m);
        ASSERT_NE(it, seen.end()) << m.first << " " << m.second;
        at = static_cast<std::size_t>(it - seen.begin());
    }
    // Equal neighbours are allowed: decoding ends at 20 and resampling reports 20 again.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second);
    EXPECT_TRUE(events_->named("import-warning").empty());

    const auto folders = meeting_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The slash cannot be part of a folder name and becomes an underscore, while the database and
    // the metadata keep the title as given.
    EXPECT_TRUE(folders[0].filename().string().starts_with("Q3_Review_")) << folders[0];
    EXPECT_TRUE(fs::exists(folders[0] / "audio.wav"));
    auto transcripts = nlohmann::json::parse(read(folders[0] / "transcripts.json"));
    EXPECT_EQ(transcripts["segments"].size(), segments);
    const std::string metadata_text = read(folders[0] / "metadata.json");
    // ordered_json keeps the order of the file. Plain json would sort the keys while parsing, and
    // the is_sorted check below would then pass for any file.
    auto metadata = nlohmann::ordered_json::parse(metadata_text);
    EXPECT_EQ(metadata["source"], "import");
    EXPECT_EQ(metadata["meeting_name"], "Q3/Review");
    EXPECT_EQ(metadata["meeting_id"], id);
    EXPECT_EQ(metadata["audio_file"], "audio.wav");
    EXPECT_EQ(metadata["created_at"], metadata["completed_at"]);
    std::vector<std::string> metadata_keys;
    for (auto& [k, v] : metadata.items()) metadata_keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(metadata_keys.begin(), metadata_keys.end()));
    EXPECT_EQ(metadata_keys.size(), 10u);
    EXPECT_NE(metadata_text.find("\n  \"audio_file\""), std::string::npos);  // two-space indentation
    ASSERT_EQ(backend_->decodings().size(), segments);
    EXPECT_EQ(backend_->decodings()[0].language, "en");
}

TEST_F(ImportFixture, SilenceGivesOneWarningAndAnEmptyMeetingWithoutLoadingAnEngine) {
    run({files().silent.string(), "Quiet", std::nullopt, std::nullopt, std::nullopt});
    auto final = events_->wait_final();
    ASSERT_TRUE(final);
    ASSERT_EQ(final->name, "import-complete") << final->payload.dump();
    EXPECT_EQ(final->payload["segments_count"], 0);
    // Three seconds at 16000 Hz are 48000 samples, and 48000 / 16000 is exactly 3.0.
    EXPECT_DOUBLE_EQ(final->payload["duration_seconds"].get<double>(), 3.0);
    auto warnings = events_->named("import-warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0].payload.dump(),
        R"({"warning":"No speech detected in audio file","details":"The file was imported successfully, but )"
        R"(VAD did not detect any speech. The meeting was created but contains no transcripts."})");
    // With no speech there is nothing to recognise, so the run ends without loading a model.
    EXPECT_TRUE(backend_->loads().empty());
    const auto folders = meeting_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(read(folders[0] / "transcripts.json"))["segments"].size(), 0u);
}

// A failed import keeps what it copied: the folder with the audio copy stays for the user.
TEST_F(ImportFixture, ARecognitionFailureLeavesNoRowButKeepsTheFolderWithItsAudioCopy) {
    // The second segment's progress report comes just before its recognition.
    events_->hook = [this](const std::string& name, const Json& payload) {
        // The hook arms the failure between two segments: the first is recognised normally and the
        // second fails.
        if (name == "import-progress" &&
            payload["message"].get<std::string>().starts_with("Transcribing segment 2 of"))
            backend_->fail_decodings("decoder stalled");
    };
    run({files().two.string(), "Two", std::nullopt, "tiny", "whisper"});
    auto final = events_->wait_final();
    ASSERT_TRUE(final);
    ASSERT_EQ(final->name, "import-error");
    // Progress messages count segments from 1 and this error counts from 0, so "segment 2 of"
    // above and "segment 1" here are the same segment.
    EXPECT_TRUE(
        final->payload["error"].get<std::string>().starts_with("Whisper transcription failed on segment 1: "))
        << final->payload.dump();
    // The first segment was recognised, yet no meeting remains: a run that fails halfway leaves no
    // partial result in the database.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0u);
    const auto folders = meeting_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(fs::file_size(folders[0] / "audio.wav"), fs::file_size(files().two));
}

TEST_F(ImportFixture, RefusalsLeaveNoRowsAndNoFolderBeforeTheCopy) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string source;
        // Left empty where only the kind of the final event is checked, not its text.
        std::string error;
        std::size_t folders;  // a failure after the copy keeps its folder
    };
    // The case that leaves a folder has to stay last, because meeting_folders() would still find
    // that folder in the cases after it.
    const std::vector<Case> cases = {
        {"a recording runs", [] { IS_RECORDING = true; }, files().speech.string(),
         "Stop the active recording before starting another local AI job.", 0},
        {"the source is missing", [] {}, (files().dir / "gone.wav").string(),
         "Source file not found: " + (files().dir / "gone.wav").string(), 0},
        {"the file is no audio", [] {}, (files().dir / "gap.wav").string() + ".txt", "", 1},
    };
    // The job copies the source before it decodes it, so a text file gets as far as the folder and
    // fails only afterwards.
    qv::test::write_file(files().dir / "gap.wav.txt", "plain words");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case, otherwise wait_final() could return the closing event of
        // the case before. The services need the new one too, since the run reports through them.
        events_ = std::make_shared<qv::test::RecordingEvents>();
        services_->events = events_;
        c.before();
        run({c.source, "Refused", std::nullopt, "tiny", std::nullopt});
        // Reset before the first ASSERT: an early return with the global flag still set would make
        // later imports in this process be refused.
        IS_RECORDING = false;
        auto final = events_->wait_final();
        ASSERT_TRUE(final);
        EXPECT_EQ(final->name, "import-error");
        if (!c.error.empty()) {
            EXPECT_EQ(final->payload["error"], c.error);
        }
        const auto folders = meeting_folders();
        ASSERT_EQ(folders.size(), c.folders);
        if (c.folders) {
            // The copy is named "audio" plus the extension of the source, and its bytes are
            // unchanged.
            EXPECT_EQ(qv::test::read_file(folders[0] / "audio.txt"), "plain words");
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0u);
    }
}

TEST_F(ImportFixture, OnlyOneStartIsAcceptedAndCancellationEndsTheRunWithoutAFolder) {
    // Both starts come back to back, so the first must claim the job before its command returns
    // for the second to be refused.
    auto first =
        start_import_audio_command(services_, {files().speech.string(), "A", std::nullopt, "tiny", {}});
    auto second =
        start_import_audio_command(services_, {files().speech.string(), "B", std::nullopt, "tiny", {}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(), R"({"message":"Import started"})");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Import already in progress");
    ASSERT_TRUE(cancel_import_command());  // right after the start
    auto final = events_->wait_final();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->payload.dump(), R"({"error":"Import cancelled"})");
    EXPECT_TRUE(meeting_folders().empty());
    // One closing event in total: the refused start answers only its caller and sends none.
    EXPECT_EQ(events_->named("import-complete").size() + events_->named("import-error").size(), 1u);
}

TEST_F(ImportFixture, ACancelNoticedAfterTheCopyRemovesTheRunsOwnFolder) {
    events_->hook = [](const std::string& name, const Json& payload) {
        // The transcribing stage follows the copy, so the folder already exists when the cancel
        // arrives. Unlike a failure, a cancel takes the folder away again.
        if (name == "import-progress" && payload["stage"] == "transcribing") (void)cancel_import_command();
    };
    run({files().two.string(), "Stopped", std::nullopt, "tiny", "whisper"});
    auto final = events_->wait_final();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->payload.dump(), R"({"error":"Import cancelled"})");
    EXPECT_TRUE(meeting_folders().empty());
    EXPECT_TRUE(fs::exists(files().two)) << "the user's own file is never touched";
}

TEST_F(ImportFixture, ACancelAfterSavingBeganChangesNothing) {
    events_->hook = [](const std::string& name, const Json& payload) {
        // 85 is the first saving step. The cancel is still accepted here, but the run carries on
        // to its normal end.
        if (name == "import-progress" && payload["progress_percentage"] == 85) {
            EXPECT_TRUE(cancel_import_command());
        }
    };
    run({files().speech.string(), "Late cancel", std::nullopt, "tiny", std::nullopt});
    auto final = events_->wait_final();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->name, "import-complete") << final->payload.dump();
    EXPECT_EQ(meeting_folders().size(), 1u);
    // The finished run has given up its claim, so there is nothing left to cancel.
    EXPECT_EQ(cancel_import_command().error(), "No import in progress");
}

TEST_F(ImportFixture, TheModelComesFromTheJobOrTheSavedSettings) {
    // Writes the single settings row with id '1'; the upsert lets each case replace the row of the
    // case before.
    auto set = [this](const char* provider, const char* model) {
        auto conn = state_->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        auto stmt = (*conn)->prepare(
            "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', ?, ?) ON CONFLICT(id) DO "
            "UPDATE SET "
            "provider = excluded.provider, model = excluded.model");
        ASSERT_TRUE(stmt);
        stmt->bind_all(std::string(provider), std::string(model));
        ASSERT_TRUE(stmt->execute());
    };
    // No settings row exists yet, so both engines answer with their built-in defaults.
    EXPECT_EQ(*get_configured_model(*services_, "whisper"), "large-v3-turbo");
    EXPECT_EQ(*get_configured_model(*services_, "parakeet"), "parakeet-tdt-0.6b-v3-int8");
    // A saved model counts only for the engine its provider belongs to. "whisper" and
    // "localWhisper" both mean Whisper, so Parakeet keeps its default there, while "deepgram" fits
    // neither engine and both defaults return.
    const struct {
        const char* provider;
        const char* whisper;
        const char* parakeet;
    } cases[] = {
        {"whisper", "stored", "parakeet-tdt-0.6b-v3-int8"},
        {"localWhisper", "stored", "parakeet-tdt-0.6b-v3-int8"},
        {"parakeet", "large-v3-turbo", "stored"},
        {"deepgram", "large-v3-turbo", "parakeet-tdt-0.6b-v3-int8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        set(c.provider, "stored");
        EXPECT_EQ(*get_configured_model(*services_, "whisper"), c.whisper);
        EXPECT_EQ(*get_configured_model(*services_, "parakeet"), c.parakeet);
    }
    services_->app_state = [] { return std::shared_ptr<qv::state::AppState>(); };
    EXPECT_EQ(get_configured_model(*services_, "whisper").error(), "App state not available");
}

}  // namespace
}  // namespace qv::audio::import
