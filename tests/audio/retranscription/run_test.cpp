// The re-transcription job in process, on the real Silero VAD and the scripted Whisper engine: the
// events of a run, what it stores and rewrites, and its refusals, failures and cancellation. The
// meeting is prepared as a saved recording would leave it: rows, a folder with its audio file and
// metadata.json, and the meetings row naming that folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/import/import_fixture.hpp"
#include "audio/retranscription/replace.hpp"
#include "audio/retranscription/retranscription.hpp"
#include "support/test_env.hpp"

namespace qv::audio::retranscription {
namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::write_file;

// Runs re-transcription jobs inside the test process and checks their events, database rows and
// files. SetUp prepares a meeting with its folder, audio and old rows; run executes the job on the
// calling thread and returns its final event; stored_state records what a refused job must not
// change. The audio is synthesized speech, but the recognized text comes from a scripted engine,
// so the audio decides just the number and times of the segments. A hook on the event log lets a
// test act at a chosen step of a job. The flags for a running and a cancelled job outlive a single
// test, so SetUp clears them.
struct Audio {
    // Has to stay above two, whose initializer uses it: members are initialized in the order of
    // their declaration.
    fs::path dir = qv::test::make_temp_dir("retranscription-audio");
    fs::path two = dir / "two.wav";  // speech, 4 s of silence, speech
    Audio() {
        qv::test::speech_wav(dir / "a.wav", "The budget review moves to Thursday afternoon");
        qv::test::speech_wav(dir / "b.wav", "Please send the slides before noon");
        // sox joins files end to end when their rates and channel counts agree, so the silence is
        // made in the format of the speech files. Its 4 s are what separates the two sentences
        // into two segments.
        qv::test::make_fixture("sox -n -r 22050 -c 1 -b 16 '" + (dir / "gap.wav").string() + "' trim 0 4");
        qv::test::make_fixture("sox '" + (dir / "a.wav").string() + "' '" + (dir / "gap.wav").string() +
                               "' '" + (dir / "b.wav").string() + "' '" + two.string() + "'");
    }
};
// Built on first use and then shared, because synthesizing speech is slow. Tests copy or convert
// the file and must not change it.
const Audio& audio() {
    static Audio a;
    return a;
}

// Names the audio file that SetUp creates, with the same capitals. The detected language is in it
// so that a successful rewrite can be seen to remove it.
const char* METADATA =
    R"({"audio_file":"audio.M4A","detected_summary_language":"en","meeting_id":"m1","status":"completed"})";

class RetranscriptionRun : public qv::test::ImportFixture {
protected:
    // Also called again inside a test for a fresh meeting, engine and event log.
    void SetUp() override {
        // A second call within one test works on the same fixture object, whose members still hold
        // the last job's data. They are therefore replaced by hand, before the base class sets
        // itself up.
        backend_ = std::make_shared<qv::test::ScriptedWhisperBackend>();
        slots_ = std::make_shared<qv::test::ScriptedSlots>();
        events_ = std::make_shared<qv::test::RecordingEvents>();
        services_ = std::make_shared<qv::audio::import::ImportServices>();
        models_ = qv::test::make_temp_dir("models");
        unloads_.clear();
        ImportFixture::SetUp();
        // A job that was cancelled or left running earlier in this process would otherwise affect
        // the next one.
        RETRANSCRIPTION_IN_PROGRESS = false;
        RETRANSCRIPTION_CANCELLED = false;
        recordings_ = qv::test::make_temp_dir("recordings");
        folder_ = recordings_ / "Standup_2026-12-01_09-00_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";
        fs::create_directories(folder_);
        // The root is captured by value, so this function keeps its folder even after a later
        // SetUp gives recordings_ a new one. The meeting's folder lies inside the root and the
        // decoy outside it.
        services_->recordings_roots = [root = recordings_] { return std::vector<fs::path>{root}; };
        // An imported copy keeps its extension's case.
        qv::test::make_fixture("ffmpeg -nostdin -y -i '" + audio().two.string() + "' -c:a aac '" +
                               (folder_ / "audio.M4A").string() + "'");
        write_file(folder_ / "metadata.json", METADATA);
        write_file(folder_ / "transcripts.json", "{}");
        // The folder named in the arguments of a job, in place of the meeting's own. It has audio
        // and metadata, so a job that followed the argument would find what it needs and leave
        // traces here. It has no transcripts.json, so one appearing is such a trace.
        decoy_ = qv::test::make_temp_dir("decoy-folder");
        fs::copy_file(audio().two, decoy_ / "audio.wav");
        write_file(decoy_ / "metadata.json", METADATA);
        // The first old row covers 0.0 to 0.5 s and can pass its speaker on to a new row that
        // overlaps it. The second has no times and cannot vote.
        exec(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Standup', "
            "'2026-12-01T09:00:00+00:00', '2026-12-01T09:00:00+00:00', '" +
            folder_.string() +
            "');"
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
            "audio_end_time, speaker) VALUES ('old-1', 'm1', 'budget', 't', 0.0, 0.5, 'system:S1');"
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
            "audio_end_time, speaker) VALUES ('old-2', 'm1', 'untimed', 't', NULL, NULL, 'mic');"
            "INSERT INTO deep_transcripts (transcript_id, meeting_id, deep_text, engine) VALUES ('old-1', "
            "'m1', "
            "'deep', 'whisper');"
            "INSERT INTO deep_transcript_runs (meeting_id, engine, status) VALUES ('m1', 'whisper', "
            "'done');");
        // The spaces around the text are deliberate input: the stored rows are expected without
        // them.
        backend_->set_segments({std::string(" Budget review on Thursday. ")});
        services_->unload_after_batch = [this](const std::string& engine) {
            unloads_.push_back(engine == "parakeet");
        };
    }

    void exec(const std::string& sql) {
        auto conn = state_->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute_script(sql)) << sql;
    }

    // The folder argument is the decoy, not the folder in the database. Model and provider are in
    // the opposite order in the struct, so the last two values are swapped below.
    RetranscriptionArgs args(std::optional<std::string> provider = std::nullopt,
                             std::optional<std::string> model = "tiny") {
        return {"m1", decoy_.string(), std::nullopt, std::move(model), std::move(provider)};
    }

    // The task body on this thread, as the start command runs it; the final event.
    qv::test::RecordingEvents::Event run(const RetranscriptionArgs& a) {
        // The job body does not set this flag itself here; the caller does so first, and the body
        // must have cleared it by the time it returns.
        RETRANSCRIPTION_IN_PROGRESS = true;
        start_retranscription(*services_, a);
        EXPECT_FALSE(RETRANSCRIPTION_IN_PROGRESS.load());
        return final_event();
    }
    // A job must end with exactly one final event. If there is none, an empty event is returned,
    // so the caller's check of the name fails instead of reading from an empty vector.
    qv::test::RecordingEvents::Event final_event() {
        auto all = events_->events();
        std::vector<qv::test::RecordingEvents::Event> finals;
        for (auto& e : all)
            if (e.name == "retranscription-complete" || e.name == "retranscription-error")
                finals.push_back(e);
        EXPECT_EQ(finals.size(), 1u);
        return finals.empty() ? qv::test::RecordingEvents::Event{} : finals.back();
    }

    // Everything a refused run must leave alone.
    std::string stored_state() {
        std::string out;
        auto conn = state_->db_manager.pool().acquire();
        for (const char* sql :
             {"SELECT id || '|' || transcript || '|' || IFNULL(speaker, '-') FROM transcripts ORDER BY id",
              "SELECT transcript_id || '|' || speaker FROM speaker_overrides ORDER BY transcript_id",
              "SELECT transcript_id FROM deep_transcripts", "SELECT meeting_id FROM deep_transcript_runs"}) {
            auto stmt = (*conn)->prepare(sql);
            while (*stmt->step()) out += stmt->row().text(0) + "\n";
            out += "--\n";
        }
        // The files of both folders are included by content, with "(none)" for a missing one, so a
        // created file is noticed as well as a changed one.
        for (const auto& dir : {folder_, decoy_})
            for (const char* f : {"metadata.json", "transcripts.json"})
                out += fs::exists(dir / f) ? read_file(dir / f) : std::string("(none)");
        return out;
    }

    fs::path recordings_, folder_, decoy_;
    // One entry for each unload after a job: true if the engine was "parakeet", false for another
    // name.
    std::vector<bool> unloads_;
};

TEST_F(RetranscriptionRun, ReplacesRowsInTheMeetingsOwnFolder) {
    const std::string decoy_before = read_file(decoy_ / "metadata.json");
    const auto final = run(args());
    ASSERT_EQ(final.name, "retranscription-complete") << final.payload.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : final.payload.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"duration_seconds", "language", "meeting_id", "segments_count"}));
    // The arguments name no language, and the payload keeps the key with null.
    EXPECT_TRUE(final.payload["language"].is_null());
    const std::size_t segments = final.payload["segments_count"];
    ASSERT_EQ(segments, 2u);  // two sentences apart

    // The first sentence carries the old row's speaker, the second none; Deep rows and the untimed row go.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1'"), 2u);
    // The old row covers 0.0 to 0.5 s, so the first segment, starting before 0.5, takes its
    // speaker.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM transcripts WHERE speaker = 'system:S1' AND audio_start_time < 0.5"), 1u);
    // The second sentence comes after 4 s of silence, far from the old row, so nothing votes for
    // it and it gets the unknown label.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM transcripts WHERE speaker = 'recording:unknown' AND audio_start_time > "
              "4"),
        1u);
    // Both segments get the same scripted text, now trimmed, and new ids. The duration is compared
    // with a tolerance because it is a difference of floating-point numbers.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM transcripts WHERE transcript = 'Budget review on Thursday.' AND id LIKE "
              "'transcript-%' AND abs(duration - (audio_end_time - audio_start_time)) < 1e-9"),
        2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deep_transcripts"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deep_transcript_runs"), 0u);
    // Exactly one unload, for an engine other than parakeet.
    EXPECT_EQ(unloads_, std::vector<bool>{false});

    // Progress from the first step to the last, never going back.
    std::vector<qv::test::RecordingEvents::Event> progress = events_->named("retranscription-progress");
    // Protects the fixed indexes used below, both from the front and from the back.
    ASSERT_GE(progress.size(), 8u);
    // The comparison is on the dumped text, so it also fixes the order of the keys, which is not
    // alphabetical in progress events.
    EXPECT_EQ(
        progress.front().payload.dump(),
        R"({"meeting_id":"m1","stage":"decoding","progress_percentage":5,"message":"Decoding audio file..."})");
    EXPECT_EQ(
        progress.back().payload.dump(),
        R"({"meeting_id":"m1","stage":"complete","progress_percentage":100,"message":"Retranscription complete"})");
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < progress.size(); ++i) {
        messages.push_back(progress[i].payload["message"]);
        if (i > 0) {
            // Equal percentages are allowed; a smaller one than before is not.
            EXPECT_GE(progress[i].payload["progress_percentage"],
                      progress[i - 1].payload["progress_percentage"]);
        }
    }
    EXPECT_EQ(messages[1], "Converting audio format...");
    EXPECT_EQ(messages[2], "Detecting speech segments...");
    EXPECT_EQ(messages[3], "Loading transcription engine...");
    EXPECT_TRUE(messages[4].starts_with("Transcribing segment 1 of 2 (")) << messages[4];
    EXPECT_EQ(progress[5].payload["progress_percentage"], 52);  // 25 + trunc(1 / 2 * 55)
    // Counted from the end, so these checks do not depend on how many segment reports came before.
    EXPECT_EQ(messages[messages.size() - 3], "Saving transcripts...");
    EXPECT_EQ(messages[messages.size() - 2], "Writing transcript files...");

    // The files of the meeting's own folder are rewritten; the folder the page named is untouched.
    const auto metadata = nlohmann::json::parse(read_file(folder_ / "metadata.json"));
    EXPECT_EQ(metadata["audio_file"], "audio.M4A");
    EXPECT_FALSE(metadata.contains("detected_summary_language"));
    EXPECT_TRUE(metadata.contains("retranscribed_at"));
    // The file held an empty object before the job, so the two segments were written by it.
    EXPECT_EQ(nlohmann::json::parse(read_file(folder_ / "transcripts.json"))["segments"].size(), 2u);
    EXPECT_EQ(read_file(decoy_ / "metadata.json"), decoy_before);
    EXPECT_FALSE(fs::exists(decoy_ / "transcripts.json"));
}

// Each case breaks one precondition and expects one error event, with the rows and files as they
// were. The cases also fix when a refusal happens: text corrections and folder problems stop the
// job before any decoding, while empty results and speaker corrections that cannot be placed are
// found after it.
TEST_F(RetranscriptionRun, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        std::string setup_sql;
        // If unset, the text from SetUp stays in force.
        std::optional<std::string> whisper_text;  // what every decoding answers
        std::string error;
        bool decodes;  // whether the audio work ran before the refusal
    };
    const std::vector<Case> cases = {
        {"a hide-only text correction",
         "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) VALUES ('old-1', "
         "'m1', "
         "NULL, 1);",
         std::nullopt, TEXT_CORRECTIONS_REFUSAL, false},
        {"only empty texts", "", std::string("   "),
         "No speech was transcribed. The existing transcript was preserved.", true},
        {"an unplaceable speaker correction",
         "INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker) VALUES ('old-2', 'm1', 'mic');",
         std::string("Budget."),
         std::string("Failed to save the enhanced transcript: ") + UNRELIABLE_CORRECTION_REFUSAL, true},
        {"no folder", "UPDATE meetings SET folder_path = '' WHERE id = 'm1';", std::nullopt,
         NO_FOLDER_MESSAGE, false},
        {"a folder outside the recordings folders",
         "UPDATE meetings SET folder_path = '" + decoy_.string() + "' WHERE id = 'm1';", std::nullopt,
         "Meeting folder is not inside the recordings folder: " + decoy_.string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the case its own meeting, engine and event log. Without it, final_event would also
        // see the final events of earlier cases.
        SetUp();
        if (!c.setup_sql.empty()) exec(c.setup_sql);
        if (c.whisper_text) backend_->set_segments({*c.whisper_text});
        // Taken after the case's own SQL, so that its change counts as part of the state to keep.
        const std::string before = stored_state();
        const auto final = run(args());
        ASSERT_EQ(final.name, "retranscription-error");
        EXPECT_EQ(final.payload.dump(), Json({{"meeting_id", "m1"}, {"error", c.error}}).dump());
        EXPECT_EQ(stored_state(), before);
        // The scripted engine records its decodings, so an empty list shows that the job stopped
        // before transcribing.
        EXPECT_EQ(!backend_->decodings().empty(), c.decodes);
    }
}

// The meeting's folder is replaced by a link to another folder while the run transcribes: the new
// rows are saved, and neither file is written through the link.
TEST_F(RetranscriptionRun, AFolderSwappedForALinkDuringTheRunIsNotWritten) {
    // The parent folder exists but "meeting" does not, so the rename below can move the folder to
    // this path.
    const fs::path moved = qv::test::make_temp_dir("moved") / "meeting";
    // The job reports this step after saving the rows and before writing the files, and the hook
    // runs inside that report. The swap therefore falls between the two.
    events_->hook = [&](const std::string& name, const Json& payload) {
        if (name == "retranscription-progress" && payload["message"] == "Writing transcript files...") {
            // The rename has to come first, because the link takes over the path that it frees.
            fs::rename(folder_, moved);
            fs::create_directory_symlink(decoy_, folder_);
        }
    };
    const std::string decoy_before = read_file(decoy_ / "metadata.json");
    // The rows are already saved, so skipping the files does not turn the result into an error.
    EXPECT_EQ(run(args()).name, "retranscription-complete");
    // The hook refers to locals of this test and must be removed before they go out of scope.
    events_->hook = nullptr;
    EXPECT_EQ(read_file(decoy_ / "metadata.json"), decoy_before);
    EXPECT_FALSE(fs::exists(decoy_ / "transcripts.json"));
    // The real folder under its new path is not written either: its metadata is still what SetUp
    // stored.
    EXPECT_EQ(read_file(moved / "metadata.json"), METADATA);
}

TEST_F(RetranscriptionRun, EngineChoiceAndFailures) {
    // "Parakeet" in another case is Whisper's, as is no provider (there is no Parakeet engine here).
    for (std::optional<std::string> provider :
         {std::optional<std::string>("Parakeet"), std::optional<std::string>()}) {
        // A new event log for each provider, since run expects a single final event.
        SetUp();
        EXPECT_EQ(run(args(provider)).name, "retranscription-complete");
        EXPECT_FALSE(backend_->decodings().empty());
    }

    SetUp();
    // With neither a provider nor a model in the arguments, the saved settings decide, and a saved
    // provider of parakeet is refused.
    exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'parakeet-x');");
    auto final = run(args(std::nullopt, std::nullopt));
    EXPECT_EQ(
        final.payload["error"],
        "Retranscription requires Whisper. Current provider 'parakeet' does not support retranscription with "
        "language selection.");

    SetUp();
    backend_->fail_decodings("decoder stalled");
    final = run(args());
    // Segments are numbered from 0 in this error, while the progress messages count from 1. The
    // engine's own text follows the prefix and is not compared.
    EXPECT_TRUE(
        final.payload["error"].get<std::string>().starts_with("Whisper transcription failed on segment 0: "))
        << final.payload.dump();

    SetUp();
    final = run(args("parakeet"));
    EXPECT_EQ(final.payload["error"], "Parakeet engine not initialized");
    // The unload is called even though the job failed, and with the name of the engine that was
    // asked for.
    EXPECT_EQ(unloads_, std::vector<bool>{true});
}

TEST_F(RetranscriptionRun, BusyEngineLockRefusesWithoutUnload) {
    // Replaces the lock attempt by one that fails, as it would while another job holds the engine.
    services_->try_lock = []() -> expected<EngineLifecycleGuard, std::string> {
        return unexpected(std::string(ENGINE_BUSY_MESSAGE));
    };
    const std::string before = stored_state();
    const auto final = run(args());
    EXPECT_EQ(final.payload["error"], ENGINE_BUSY_MESSAGE);
    // A job that did not get the lock must not unload the engine, which may be in use by the
    // lock's holder.
    EXPECT_TRUE(unloads_.empty());
    // The flag has to be cleared on this early exit too, or later starts would be refused.
    EXPECT_FALSE(is_retranscription_in_progress_command());
    EXPECT_EQ(stored_state(), before);
}

TEST_F(RetranscriptionRun, CancelTakesEffectBeforeSavingOnly) {
    // A cancel on seeing "Saving transcripts..." changes nothing.
    events_->hook = [](const std::string& name, const Json& payload) {
        if (name == "retranscription-progress" && payload["message"] == "Saving transcripts...") {
            // The command itself succeeds, because a job is running, but at this step the job no
            // longer acts on it and still completes.
            EXPECT_TRUE(cancel_retranscription_command());
        }
    };
    EXPECT_EQ(run(args()).name, "retranscription-complete");

    // One on seeing the first segment's report stops the run before the second segment.
    SetUp();
    // The second SetUp has given the test a new meeting, so this is the state before the job that
    // will be cancelled.
    const std::string before = stored_state();
    events_->hook = [](const std::string& name, const Json& payload) {
        if (name == "retranscription-progress" &&
            payload["message"].get<std::string>().starts_with("Transcribing segment 1 of")) {
            EXPECT_TRUE(cancel_retranscription_command());
        }
    };
    const auto final = run(args());
    EXPECT_EQ(final.payload["error"], "Retranscription cancelled");
    // The cancel arrives with the report of segment 1. That segment is still decoded, and the job
    // stops before segment 2.
    EXPECT_EQ(backend_->decodings().size(), 1u);
    EXPECT_EQ(stored_state(), before);
    events_->hook = nullptr;
    // Once the job has ended there is nothing to cancel, and the command says so instead of
    // leaving a flag behind for the next job.
    EXPECT_EQ(cancel_retranscription_command().error(), "No retranscription in progress");
}

// Here the job goes through the start command and runs while the test goes on, so the hook signals
// the end through a condition variable. Of two starts in a row the first must be accepted and the
// second refused, and just one final event may appear.
TEST_F(RetranscriptionRun, SecondStartIsRefusedWhileTheFirstRuns) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    // Called for every event, so it ignores all but the two final ones. It sets finished under mu,
    // because the test thread reads it in its wait.
    events_->hook = [&](const std::string& name, const Json&) {
        if (name != "retranscription-complete" && name != "retranscription-error") return;
        std::lock_guard lock(mu);
        finished = true;
        cv.notify_all();
    };
    auto first = start_retranscription_command(services_, args());
    auto second = start_retranscription_command(services_, args());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(), R"({"meeting_id":"m1","message":"Retranscription started"})");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Retranscription already in progress");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; }));
    }
    // The flag is cleared right after the final event, with no event of its own to await.
    events_->hook = nullptr;
    // Polls with a limit, so a flag that is not cleared fails the check below after 60 s instead
    // of hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (is_retranscription_in_progress_command() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_FALSE(is_retranscription_in_progress_command());
    // The refused start must not have added a final event of its own, since final_event expects
    // exactly one.
    EXPECT_EQ(final_event().name, "retranscription-complete");
}

}  // namespace
}  // namespace qv::audio::retranscription
