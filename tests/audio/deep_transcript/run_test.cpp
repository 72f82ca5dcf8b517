// The Deep pass in process over a migrated database, a meeting folder with a lavfi tone as its
// audio, and the Whisper engine on its scripted backend (the plus tier against the fake Duvo+
// server): its events, what it stores, pausing and resuming, its refusals and its failures.
#include "audio/deep_transcript/deep_transcript.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/deep_plus/deep_plus.hpp"
#include "audio/import/import_fixture.hpp"
#include "database/repositories/deep_transcript.hpp"
#include "fakes/duvo_server.hpp"
#include "support/memory_secret_store.hpp"
#include "support/test_ca.hpp"

namespace qv::audio::deep_transcript {
namespace {

namespace fs = std::filesystem;
using Event = qv::test::RecordingEvents::Event;

// Shares enough words with the windows to pass the plausibility check: 5 of the 6 in window 1 and
// 3 of the 4 in window 3, while window 2 has too few words to be compared. Changing it or the
// lines can make a window implausible and alter the number of recognitions.
const char* ANSWER = " Budget review starts Monday morning. ";

// Three windows: mic 0-20 s (three lines), mic 21-26 s, then the other side at 30-34 s.
const char* LINES =
    "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) "
    "VALUES ('l1', 'm1', 'the budget', 't', 0, 4, 'mic'), ('l2', 'm1', 'review starts', 't', 4.5, 9, 'mic'),"
    " ('l3', 'm1', 'monday morning', 't', 10, 20, 'mic'), ('l4', 'm1', 'budget again', 't', 21, 26, 'mic'),"
    " ('l5', 'm1', 'review monday morning notes', 't', 30, 34, 'system:S1');";

// Made once per process and copied by each test. Its 36 s reach past 34.5 s, where the cut of the
// last window ends.
const fs::path& tone() {
    static const fs::path path = [] {
        const auto dir = qv::test::make_temp_dir("deep-audio");
        qv::test::tone_file(dir / "tone.wav", 36, 16000, 1);
        return dir / "tone.wav";
    }();
    return path;
}

class DeepPass : public qv::test::ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        qv::test::make_catalogue_stub(models_, DEEP_MODEL);
        // These flags are global to the process, so a value left by an earlier test would stop or
        // refuse this one's pass.
        RUNNING = false;
        CANCEL = false;
        IS_RECORDING = false;
        folder_ = qv::test::make_temp_dir("deep-meeting");
        fs::copy_file(tone(), folder_ / "audio.WAV");  // the extension's case is ignored
        exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Standup', "
             "'2026-12-01T09:00:00+00:00', '2026-12-01T09:00:00+00:00', '" + folder_.string() + "');");
        exec(LINES);
        // The backend gives this one segment for whatever audio it is asked to recognise.
        backend_->set_segments({std::string(ANSWER)});
        // No language detection is set here, so the language stays "auto" unless a test supplies a
        // detector.
        deep_ = std::make_shared<DeepTranscriptServices>();
        deep_->batch = services_;
        deep_->secrets = secrets_;
    }
    // One test ends with the flag set by its hook; tests that run after it in the same process
    // must not see a recording.
    void TearDown() override { IS_RECORDING = false; }

    void exec(const std::string& sql) {
        auto conn = state_->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute_script(sql)) << sql;
    }
    // Returns the first column of the rows as text, in the query's order; no rows give an empty
    // list.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto conn = state_->db_manager.pool().acquire();
        auto st = (*conn)->prepare(sql);
        while (*st->step()) out.push_back(st->row().text(0));
        return out;
    }

    // The task on this thread, as the start command runs it.
    void run_pass(DeepTier tier = DeepTier::Deep) {
        // run_task expects the flag to be set already and clears it when it ends, whether done,
        // paused or failed. The two checks below hold for all of these endings.
        RUNNING = true;
        run_task(*deep_, "m1", tier);
        EXPECT_FALSE(RUNNING.load());
        EXPECT_FALSE(active_meeting());
    }
    // Holds the events since the test began, so the counts go on growing over several passes in
    // one test.
    std::vector<Event> progress() { return events_->named(PROGRESS_EVENT); }
    static std::vector<std::string> updated_ids(const Event& e) {
        std::vector<std::string> ids;
        for (const auto& l : e.payload["updated"]) ids.push_back(l["transcript_id"]);
        return ids;
    }

    fs::path folder_;
    // Shared with the services, so that a key saved through it is the one the pass reads.
    std::shared_ptr<qv::test::MemorySecretStore> secrets_ = std::make_shared<qv::test::MemorySecretStore>();
    std::shared_ptr<DeepTranscriptServices> deep_;
};

TEST_F(DeepPass, EmitsEveryWindowAndFinishesCovered) {
    run_pass();
    const auto events = progress();
    // One opening event, one for each of the three windows and a closing one.
    ASSERT_EQ(events.size(), 5u);
    std::vector<std::string> keys;
    // The order of the keys is checked too, not just their presence.
    for (auto& [k, v] : events[0].payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"meeting_id", "status", "engine", "covered_seconds", "total_seconds",
                                              "seconds_left", "updated", "error"}));
    EXPECT_EQ(events[0].payload["status"], "running");
    EXPECT_TRUE(events[0].payload["updated"].empty());
    // No window has been timed yet, so there is no estimate, and it is null rather than zero.
    EXPECT_TRUE(events[0].payload["seconds_left"].is_null());
    const std::vector<std::vector<std::string>> windows = {{"l1", "l2", "l3"}, {"l4"}, {"l5"}};
    // Coverage is the end time of the window's last line, so the silence from 26 to 30 s counts as
    // covered once window 3 is done.
    const std::vector<double> covered = {20, 26, 34};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = events[1 + i].payload;
        EXPECT_EQ(p["status"], "running");
        EXPECT_EQ(p["engine"], DEEP_ENGINE);
        EXPECT_EQ(updated_ids(events[1 + i]), windows[i]);
        EXPECT_EQ(p["covered_seconds"], covered[i]);
        EXPECT_EQ(p["total_seconds"], 34.0);
        EXPECT_TRUE(p["seconds_left"].is_number());
        EXPECT_TRUE(p["error"].is_null());
    }
    const auto& done = events[4].payload;
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["covered_seconds"], 34.0);
    EXPECT_EQ(done["seconds_left"], 0.0);

    // Three recognitions of the windows' cuts (window 1: 0-20.5 s), none of the lines alone.
    const auto decodings = backend_->decodings();
    ASSERT_EQ(decodings.size(), 3u);
    // The margin before the window is cut off at zero and 0.5 s is added after 20 s. The next line
    // starts at 21 s and has the same speaker, so it does not shorten the cut.
    EXPECT_EQ(decodings[0].samples, static_cast<std::size_t>(20.5 * 16000));
    // Three recognitions give five rows, as a window's text is divided among its lines.
    EXPECT_EQ(column("SELECT transcript_id || '=' || deep_text FROM deep_transcripts WHERE engine = "
                     "'whisper-large-v3' ORDER BY transcript_id").size(),
              5u);
    // The live text stays as it was; the deep text is kept beside it.
    EXPECT_EQ(column("SELECT transcript FROM transcripts ORDER BY id"),
              (std::vector<std::string>{"the budget", "review starts", "monday morning", "budget again",
                                        "review monday morning notes"}));
    EXPECT_EQ(column("SELECT status FROM deep_transcript_runs"), (std::vector<std::string>{"done"}));

    auto state = get_deep_transcript(*deep_, "m1");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["lines"].size(), 5u);
    EXPECT_EQ((*state)["run"]["status"], "done");
    EXPECT_FALSE((*state)["running"]);

    // Nothing left: one "done" at once, nothing decoded again.
    run_pass();
    // Five events from the first pass and one from this one.
    ASSERT_EQ(progress().size(), 6u);
    EXPECT_EQ(progress().back().payload["status"], "done");
    EXPECT_EQ(backend_->decodings().size(), 3u);
}

TEST_F(DeepPass, CancelInAWindowStoresItAndANewStartResumesAfterIt) {
    deep_->detect_language = [](const auto&) { return std::optional<std::string>("en"); };
    bool held = false;
    // Window 1's event is the first with updated lines, and holding from there stops window 2
    // inside its recognition. The held flag keeps window 2's own event from holding again, which
    // would block the pass for good.
    events_->hook = [&](const std::string&, const Json& p) {
        if (!held && !p["updated"].empty()) {
            held = true;
            backend_->hold_decodings();  // window 2 waits in its recognition
        }
    };
    std::thread pass([&] { run_pass(); });
    // Cancelling only after this wait makes sure the request arrives during window 2 and not
    // before it.
    ASSERT_TRUE(backend_->wait_for_held(1));
    cancel_deep_transcript();
    backend_->release_decodings();
    pass.join();
    auto events = progress();
    // Opening, window 1, window 2 and paused: the window under way is finished and stored before
    // the request takes effect.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(updated_ids(events[2]), (std::vector<std::string>{"l4"}));
    EXPECT_EQ(events[3].payload["status"], "paused");
    EXPECT_EQ(events[3].payload["covered_seconds"], 26.0);
    EXPECT_EQ(column("SELECT transcript_id FROM deep_transcripts ORDER BY transcript_id"),
              (std::vector<std::string>{"l1", "l2", "l3", "l4"}));
    EXPECT_EQ(column("SELECT status FROM deep_transcript_runs"), (std::vector<std::string>{"paused"}));
    // The detected language reaches the recogniser.
    EXPECT_EQ(backend_->decodings().back().language, std::optional<std::string>("en"));

    events_->hook = nullptr;
    // run_pass sets only RUNNING, so the first pass's cancel request has to be withdrawn here.
    CANCEL = false;
    run_pass();
    events = progress();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[4].payload["status"], "running");
    // The opening event starts from what is already stored, 26 s, and not from zero.
    EXPECT_EQ(events[4].payload["covered_seconds"], 26.0);
    EXPECT_EQ(updated_ids(events[5]), (std::vector<std::string>{"l5"}));
    EXPECT_EQ(events[6].payload["status"], "done");
    // Two recognitions before the pause and one after it, so no window was done twice.
    EXPECT_EQ(backend_->decodings().size(), 3u);
}

TEST_F(DeepPass, ARecordingStartedBetweenWindowsPausesThePass) {
    // Sets the flag while window 1's event goes out, which is after that window was stored and
    // before the next one starts.
    events_->hook = [&](const std::string&, const Json& p) {
        if (!p["updated"].empty()) IS_RECORDING = true;
    };
    run_pass();
    const auto events = progress();
    // Opening, window 1 and paused; window 2 is never recognised, as the single decoding shows.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].payload["status"], "paused");
    EXPECT_EQ(events[2].payload["covered_seconds"], 20.0);
    EXPECT_EQ(backend_->decodings().size(), 1u);
    // And no pass starts while it records.
    EXPECT_EQ(start_deep_transcript(deep_, "m1", DeepTier::Deep, false).error(), RECORDING_RUNS);
}

TEST_F(DeepPass, TheEngineLockIsHeldForOneWindowOnly) {
    // Between windows (when each window's event goes out) another job can take the lock.
    std::size_t free_between = 0;
    // The probe gives the lock back at the end of the if statement, so the pass can take it for
    // its next window.
    events_->hook = [&](const std::string&, const Json&) {
        if (auto probe = try_acquire_engine_lifecycle_lock()) ++free_between;
    };
    backend_->hold_decodings();
    std::thread pass([&] { run_pass(); });
    ASSERT_TRUE(backend_->wait_for_held(1));
    // While a window is recognised, a recording start (which only tries the lock) is refused.
    EXPECT_FALSE(try_acquire_engine_lifecycle_lock());
    // One release lets the later windows through as well; otherwise the join below would never
    // return.
    backend_->release_decodings();
    pass.join();
    // The lock was free at all five events, the opening and closing ones included. The counter is
    // read only after the join because the hook may change it on the pass's thread.
    EXPECT_EQ(free_between, 5u);
    EXPECT_EQ(progress().back().payload["status"], "done");
}

TEST_F(DeepPass, CommandsRefuseWhatCannotRun) {
    EXPECT_EQ(start_deep_transcript(deep_, "m1", DeepTier::Plus, false).error(), NEEDS_CONSENT);
    exec("INSERT INTO deep_transcript_runs (meeting_id, engine, status) VALUES ('m1', 'voxtral-small-remote', 'paused');");
    // With no tier given, the stored run decides: it belongs to the plus engine, so resuming it
    // needs consent just as a new plus pass does.
    EXPECT_EQ(start_deep_transcript(deep_, "m1", std::nullopt, false).error(), NEEDS_CONSENT);
    RUNNING = true;
    // Consent is given here, so only the running pass can be the reason for the refusal.
    EXPECT_EQ(start_deep_transcript(deep_, "m1", DeepTier::Deep, true).error(), ALREADY_RUNNING);
    // Clearing is refused while any pass runs, even for a different meeting.
    EXPECT_EQ(clear_deep_transcript(*deep_, "other").error(), STOP_IT_FIRST);
    RUNNING = false;
    ASSERT_TRUE(clear_deep_transcript(*deep_, "m1"));
    EXPECT_TRUE(column("SELECT meeting_id FROM deep_transcript_runs").empty());

    // Services without the batch part have no application state, and the commands answer with an
    // error.
    auto no_state = std::make_shared<DeepTranscriptServices>();
    EXPECT_EQ(start_deep_transcript(no_state, "m1", DeepTier::Deep, false).error(), NO_APP_STATE);
    EXPECT_EQ(get_deep_transcript(*no_state, "m1").error(), NO_APP_STATE);
}

TEST_F(DeepPass, ALineDeletedMidPassFailsItAndKeepsEarlierWindows) {
    events_->hook = [&](const std::string&, const Json& p) {
        // Deletes window 2's only line once window 1 is stored, so window 2 was planned with a
        // line that is gone when its text is to be saved.
        if (!p["updated"].empty() && p["updated"][0]["transcript_id"] == "l1") exec("DELETE FROM transcripts WHERE id = 'l4';");
    };
    run_pass();
    const auto events = progress();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].payload["status"], "failed");
    EXPECT_EQ(events[2].payload["error"], database::repositories::deep_transcript::TRANSCRIPT_CHANGED);
    EXPECT_EQ(column("SELECT transcript_id FROM deep_transcripts ORDER BY transcript_id"),
              (std::vector<std::string>{"l1", "l2", "l3"}));
    // The run's row keeps the reason as well, so it can still be read after the event has passed.
    EXPECT_EQ(column("SELECT status || '|' || error FROM deep_transcript_runs"),
              (std::vector<std::string>{std::string("failed|") +
                                        database::repositories::deep_transcript::TRANSCRIPT_CHANGED}));
}

TEST_F(DeepPass, FailuresBeforeTheRunReportZeroAndStoreNothing) {
    fs::remove(folder_ / "audio.WAV");
    run_pass();
    auto events = progress();
    // The audio is looked for before the run begins, so there is no opening event and no row in
    // the runs table.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["status"], "failed");
    EXPECT_EQ(events[0].payload["covered_seconds"], 0.0);
    EXPECT_EQ(events[0].payload["error"], "No audio file found in " + folder_.string());
    EXPECT_TRUE(column("SELECT meeting_id FROM deep_transcript_runs").empty());

    // A failing plus pass on a meeting with a deep row reports that row, running shown as paused.
    exec("INSERT INTO deep_transcript_runs (meeting_id, engine, status, covered_seconds, total_seconds) "
         "VALUES ('m1', 'whisper-large-v3', 'running', 12, 34);");
    // No plus settings were saved in this test, so the pass fails before it can touch the existing
    // row.
    run_pass(DeepTier::Plus);
    events = progress();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["status"], "paused");
    EXPECT_EQ(events[1].payload["engine"], DEEP_ENGINE);
    EXPECT_EQ(events[1].payload["covered_seconds"], 12.0);
    // The error belongs to the plus attempt although the other fields come from the deep run.
    EXPECT_EQ(events[1].payload["error"], PLUS_NOT_SET_UP);
    // Showing the run as paused changes the event only; the row is not rewritten.
    EXPECT_EQ(column("SELECT status FROM deep_transcript_runs"), (std::vector<std::string>{"running"}));
}

TEST_F(DeepPass, PlusPassStoresTheServersTextsWhileTheEngineLockIsHeld) {
    run_pass();  // deep texts first: the plus pass replaces them
    ASSERT_EQ(column("SELECT COUNT(*) FROM deep_transcripts WHERE engine = 'whisper-large-v3'"),
              (std::vector<std::string>{"5"}));
    auto ca = qv::test::TestCa::create();
    fakes::FakeDuvo server(ca.server_cert, ca.server_key);
    // One scripted reply serves all three requests: window 3 gets this text too.
    server.script({{200, fakes::duvo_text_json("Budget review starts Monday morning, remotely."), {}}});
    // The fingerprint is taken from the certificate the server presents, so the connection is
    // checked against the right one.
    const deep_plus::DeepPlusSettings settings{true, server.origin(), "k", qv::test::TestCa::sha256_fingerprint(ca.server_cert),
                                               "voxtral-small"};
    ASSERT_TRUE(deep_plus::save_settings_command(state_->db_manager.pool(), *secrets_, settings));

    // Held for the whole pass on purpose: a plus pass that tried to take the engine lock would
    // never finish here.
    auto held = acquire_engine_lifecycle_lock();
    run_pass(DeepTier::Plus);
    const auto last = progress().back().payload;
    EXPECT_EQ(last["status"], "done") << last.dump();
    EXPECT_EQ(last["engine"], PLUS_ENGINE);
    // A line has text from one engine at a time, so no deep row is left.
    EXPECT_EQ(column("SELECT DISTINCT engine FROM deep_transcripts"), (std::vector<std::string>{PLUS_ENGINE}));
    const auto texts = column("SELECT deep_text FROM deep_transcripts ORDER BY transcript_id");
    ASSERT_EQ(texts.size(), 5u);
    // l5 is alone in its window and so receives the server's text undivided.
    EXPECT_EQ(texts[4], "Budget review starts Monday morning, remotely.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        // The language is "auto", as no detector is set, and is therefore left out of the request.
        EXPECT_EQ(r.part("language"), nullptr);
        const auto& wav = r.part("file")->content;
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1u);            // mono
        // The rate is stored low byte first: 0x80 and 0x3E make 0x3E80, which is 16000. The shift
        // binds tighter than the or.
        EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8, 16000);
    }
}

// The arguments are the total, the covered part, the audio done in this pass and the time it took.
// Speed counts this pass only, so what an earlier pass covered does not make a resumed one look
// faster.
TEST(DeepEstimate, UsesThisPassSpeed) {
    EXPECT_EQ(estimate_seconds_left(100, 40, 20, 10), 30.0);   // 60 s left at 2 s of audio per second
    EXPECT_EQ(estimate_seconds_left(100, 40, 0, 10), 600.0);   // speed floor 0.1
    // More covered than the total leaves nothing to do and never gives a negative time.
    EXPECT_EQ(estimate_seconds_left(10, 40, 20, 10), 0.0);
    // The elapsed time has a floor of 0.001 s, which avoids a division by zero: 20 / 0.001 is
    // 20000.
    EXPECT_EQ(estimate_seconds_left(100, 99, 20, 0), 0.0);     // 1 s at 20000 s/s
    EXPECT_EQ(estimate_seconds_left(100, 97.5, 1, 1), 3.0);    // 2.5 rounds away from zero
}

}  // namespace
}  // namespace qv::audio::deep_transcript
