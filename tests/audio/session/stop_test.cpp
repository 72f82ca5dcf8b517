// The staged recording stop over a session assembled in process: real pipeline, saver, ffmpeg and
// transcription task; a scripted microphone, VAD and engine.
#include "audio/session/stop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "audio/session/outcome.hpp"
#include "stop_fixture.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording_commands;
using qv::Json;
using qv::test::LiveSession;

namespace {

// A fake ffmpeg first on PATH for the whole process (the lookup runs once) when a suite of this file
// runs: it passes every call to the real one, except the checkpoint join while the marker file
// exists, which hangs.
fs::path HANG_MARKER;

class FakeFfmpeg : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test, so PATH already names the fake when the
    // first ffmpeg lookup happens. Changing PATH inside a test could come too late, as an earlier
    // test might have fixed the lookup on the real program.
    void SetUp() override {
        // Runs that select neither suite leave PATH and HANG_MARKER as they were.
        if (!qv::test::runs_any_suite({"Stop", "StopOutcome"})) return;
        fs::path bin = qv::test::make_temp_dir("fakebin");
        HANG_MARKER = bin / "hang-join";
        // The marker's path is written into the script now, but its existence is tested at each
        // call, so a test can switch the hang on and off while the process runs. Only a call with
        // an argument equal to "concat" can hang; encoding a checkpoint still works. Using exec
        // replaces the shell, so stopping the process stops the sleep itself and leaves no child
        // behind.
        qv::test::write_file(bin / "ffmpeg",
                             "#!/bin/sh\n"
                             "for a in \"$@\"; do\n"
                             "  if [ \"$a\" = concat ] && [ -e '" +
                                 HANG_MARKER.string() +
                                 "' ]; then exec /bin/sleep 30; fi\n"
                                 "done\n"
                                 "exec /usr/bin/ffmpeg \"$@\"\n");
        // The lookup needs the execute bit, which a freshly written file lacks.
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        // The old value is copied into the new string before setenv replaces it. The fallback
        // covers an unset PATH, so the directories of the ordinary tools stay reachable behind the
        // fake.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
};
// Static initialization registers the environment before main can start the tests. GoogleTest
// takes ownership of the object, so it must not be deleted here; the pointer exists only to give
// the call a place to run.
const auto* const FAKE_FFMPEG = ::testing::AddGlobalTestEnvironment(new FakeFfmpeg);

// Reduces each payload to its stage and percentage, so stage "finalizing" with progress 90 becomes
// "finalizing 90". Order is kept, and one comparison then checks both values and sequence. Ticks
// are dropped because their number depends on timing.
std::vector<std::string> stages(const std::vector<Json>& progress) {
    std::vector<std::string> out;
    for (const auto& p : progress) {
        if (p.contains("detailed")) continue;  // the drain's ticks
        out.push_back(p["stage"].get<std::string>() + " " + std::to_string(p["progress"].get<unsigned>()));
    }
    return out;
}

// Counts the direct entries of any kind, without descending into subfolders. A missing directory
// counts as 0 instead of throwing, so a failed expectation shows a number.
std::size_t count_files(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The registry is shared by the whole process, so anything left in a slot would reach the next
// test. EXPECT rather than ASSERT lets one failure list every slot that was not emptied.
void expect_registry_clear() {
    EXPECT_FALSE(IS_RECORDING.load());
    EXPECT_FALSE(IS_RECORDING_STOPPING.load());
    EXPECT_FALSE(RECORDING_MANAGER.get().has_value());
    EXPECT_FALSE(RECORDING_SESSION_ID.get().has_value());
    EXPECT_FALSE(ACTIVE_TRANSCRIPTION.get().has_value());
    EXPECT_FALSE(TRANSCRIPT_SINK.get().has_value());
    EXPECT_FALSE(TRANSCRIPTION_TASK.get().has_value());
}

}  // namespace

// The objects are compared as dumped text, so key order matters as well as content: code, message,
// recoverable, status. Success carries nothing but the status.
TEST(StopOutcome, PersistenceObjects) {
    EXPECT_EQ(persistence_outcome(std::nullopt).dump(), R"({"status":"saved"})");
    EXPECT_EQ(persistence_outcome(std::string("AUDIO_SAVE_TIMEOUT")).dump(),
              std::string(R"({"code":"AUDIO_SAVE_TIMEOUT","message":")") + PERSISTENCE_FAILED_MESSAGE +
                  R"(","recoverable":true,"status":"failed"})");
}

// Matching ignores case, and "Headphones" outweighs "USB". The last two rows guard the short form:
// "BT Speaker" is Bluetooth, but a bare "bt" is not, nor is "Subtle Mic", which has the letters b
// and t side by side inside a word. A plain substring search for "bt" would fail both.
TEST(StopOutcome, DeviceClasses) {
    const std::pair<const char*, const char*> cases[] = {
        {"AirPods Pro", "Bluetooth"},
        {"BEATS Studio", "Bluetooth"},
        {"USB Headphones", "Bluetooth"},
        {"BT Speaker", "Bluetooth"},
        {"My Wireless Mic", "Bluetooth"},
        {"bluetooth hands-free", "Bluetooth"},
        {"MacBook Pro Microphone", "Wired"},
        {"bt", "Wired"},
        {"Subtle Mic", "Wired"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(classify_device_type(name), type) << name;

    RecordingFigures figures;  // a microphone that was never set
    const MeetingEnded m = meeting_ended(figures, {}, 3);
    EXPECT_EQ(m.microphone_device_type, "Unknown");
    EXPECT_EQ(m.transcription_provider, "unknown");
    EXPECT_EQ(m.summary_model, "unknown");
    EXPECT_EQ(m.transcript_segments_count, 3u);
}

// Forty seconds from feed hold 14 runs of tone: thirteen of two seconds, each followed by a second
// of silence, and a final one-second run that the stop itself has to flush.
TEST(Stop, SavesEveryLineAndTheWholeAudio) {
    LiveSession s;
    s.commit();
    s.feed(40);

    // Each services() call builds a new object, but all of them share the fixture's `unload`
    // engine, so the unload count can be read after this temporary is gone.
    ASSERT_TRUE(stop_recording(*s.app, *s.services(), "/unused/recording.wav"));

    const auto progress = s.events.of("recording-shutdown-progress");
    EXPECT_EQ(stages(progress),
              (std::vector<std::string>{"stopping_audio 20", "processing_transcripts 40",
                                        "unloading_model 70", "finalizing 90", "complete 100"}));
    const Json& complete = progress.back();
    EXPECT_EQ(complete["message"], "Recording stopped successfully");
    EXPECT_EQ(complete["persistence"].dump(), R"({"status":"saved"})");

    // "recording-saved" comes during the save, "recording-stopped" last.
    const auto all = s.events.entries();
    // Must be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().event, "recording-stopped");
    ASSERT_EQ(s.events.of("recording-saved").size(), 1u);
    const Json stopped = all.back().payload;
    EXPECT_EQ(stopped["folder_path"], s.folder().string());
    EXPECT_EQ(stopped["meeting_name"], "Stop Test");
    EXPECT_EQ(stopped["message"], RECORDING_STOPPED_MESSAGE);
    EXPECT_EQ(stopped["persistence"], complete["persistence"]);
    EXPECT_EQ(stopped["recording_session_id"], s.session_id);
    EXPECT_EQ(stopped["translation_drain_completed"], true);

    // The whole recording is in audio.mp4 and the checkpoints are gone.
    auto length = qv::audio::recording::read_mp4_audio_length(s.folder() / "audio.mp4");
    ASSERT_TRUE(length.has_value());
    // Converting the ticks first avoids integer division, which would drop the fraction. At a
    // timescale of 48000, for instance, 1,920,000 ticks make 40.0 s. The tolerance of 0.2 s is
    // smaller than one fed second, so losing even a single second fails.
    const double seconds = static_cast<double>(length->ticks) / length->timescale;
    EXPECT_NEAR(seconds, 40.0, 0.2);
    EXPECT_FALSE(fs::exists(s.folder() / ".checkpoints"));
    auto metadata = qv::json::parse_strict(qv::test::read_file(s.folder() / "metadata.json"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ((*metadata)["status"], "completed");

    // Every line the engine produced reached transcripts.json.
    auto transcripts = qv::json::parse_strict(qv::test::read_file(s.folder() / "transcripts.json"));
    ASSERT_TRUE(transcripts.has_value());
    const Json& segments = (*transcripts)["segments"];
    // Guards the comparison below against passing on two nearly empty results.
    ASSERT_GT(s.engine->calls.load(), 10);
    ASSERT_EQ(segments.size(), static_cast<std::size_t>(s.engine->calls.load())) << transcripts->dump();
    for (int n = 1; n <= s.engine->calls.load(); ++n) {
        bool found = false;
        for (const auto& seg : segments) found = found || seg["text"] == "line " + std::to_string(n);
        EXPECT_TRUE(found) << "line " << n;
    }
    EXPECT_EQ(s.unload->unloads.load(), 1);
    expect_registry_clear();

    // A late transcript update no longer rewrites the file.
    const std::string before = qv::test::read_file(s.folder() / "transcripts.json");
    // The update bears the right session id and a sequence id far above the lines made here, so
    // neither a foreign session nor a repeated number can explain why the file stays the same.
    s.app->emit("transcript-update", Json{{"recording_session_id", s.session_id},
                                          {"text", "late"},
                                          {"timestamp", "0"},
                                          {"source", "mic"},
                                          {"sequence_id", 999},
                                          {"confidence", 1.0},
                                          {"audio_start_time", 0.0},
                                          {"audio_end_time", 1.0},
                                          {"duration", 1.0}});
    EXPECT_EQ(qv::test::read_file(s.folder() / "transcripts.json"), before);
}

TEST(Stop, AWorkerThatNeverEndsIsReportedAndTheCheckpointsStay) {
    LiveSession s;
    // Set before commit starts the worker, so the very first engine call blocks. It stays blocked
    // until the fixture's destructor releases it.
    s.engine->hang = true;
    s.commit();
    s.feed(33);  // one full checkpoint and a little more
    // The limits must be changed on the object that is passed to the stop; a second services()
    // call would return one with fresh limits.
    auto services = s.services();
    // With a 100 ms tick, a 400 ms drain leaves room for several ticks. The exact number depends
    // on scheduling, which is why only "more than none" is expected below.
    services->stop.limits.drain = std::chrono::milliseconds(400);
    services->stop.limits.cancel_wait = std::chrono::milliseconds(100);
    services->stop.limits.tick = std::chrono::milliseconds(100);

    ASSERT_TRUE(stop_recording(*s.app, *services, ""));

    const auto progress = s.events.of("recording-shutdown-progress");
    std::size_t ticks = 0;
    for (const auto& p : progress) {
        if (!p.contains("detailed")) continue;
        ++ticks;
        EXPECT_EQ(p["detailed"], true);
        EXPECT_EQ(p["progress"], 40);
        // The expected text is built from the tick's own elapsed_seconds, so the check holds
        // however slowly the test runs.
        EXPECT_EQ(p["message"],
                  fmt::format("Processing transcripts... ({}s elapsed)", p["elapsed_seconds"].get<int>()));
    }
    EXPECT_GT(ticks, 0u);
    // at(0) throws if the event never came, which fails the test instead of reading past the end.
    const Json persistence = s.events.of("recording-stopped").at(0)["persistence"];
    EXPECT_EQ(persistence["code"], "TRANSCRIPTION_INCOMPLETE");
    EXPECT_EQ(persistence["message"], PERSISTENCE_FAILED_MESSAGE);
    EXPECT_EQ(persistence["recoverable"], true);
    EXPECT_EQ(persistence["status"], "failed");
    EXPECT_EQ(progress.back()["message"], "Recording stopped; saving needs attention");
    // The audio was still saved, and the checkpoints are kept for a later recovery.
    EXPECT_TRUE(fs::exists(s.folder() / "audio.mp4"));
    // A minimum, because count_files counts every entry in the folder: the full checkpoint, the
    // shorter one holding the rest, and whatever else lies beside them.
    EXPECT_GE(count_files(s.folder() / ".checkpoints"), 2u);
    EXPECT_EQ(s.unload->unloads.load(), 1);  // the model is freed after a failed drain too
    expect_registry_clear();
}

// A local engine whose model is freed only once its current call returns, as the engines do.
class BusyEngine : public qv::audio::transcription::ParakeetRecognizer {
public:
    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    std::vector<qv::audio::transcription::LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override { return {}; }
    bool unload() override {
        // Counting comes after the wait, so a count of 0 proves that no unload has finished. Once
        // the promise is set, later calls pass straight through.
        call_ended.wait();
        ++unloads;
        return true;
    }
    // May be set once only; a second set_value throws. The test below sets it early only on the
    // path where its next assertion ends the test.
    std::promise<void> end_call;
    // Declared after end_call because members are initialized in declaration order and this
    // initializer uses the promise.
    std::shared_future<void> call_ended = end_call.get_future().share();
    std::atomic<int> unloads{0};
};

TEST(Stop, AModelStillTranscribingIsFreedAfterTheStopRatherThanHoldingItUp) {
    LiveSession s;
    s.engine->hang = true;
    s.commit();
    s.feed(4);
    auto busy = std::make_shared<BusyEngine>();
    auto services = s.services();
    // Replaces the fixture's counting engine. Two separate calls are now stuck: the worker's
    // transcription in s.engine and the unload in `busy`.
    services->stop.engines = qv::test::parakeet_slot_holding(busy);
    services->stop.limits.drain = std::chrono::milliseconds(300);
    services->stop.limits.cancel_wait = std::chrono::milliseconds(50);
    // The unload waits on end_call, so this limit is certain to run out, and the stop has to go on
    // without the model being freed.
    services->stop.limits.unload = std::chrono::milliseconds(200);

    // Runs on its own thread so that the test can bound the wait. A future from std::async blocks
    // in its destructor until the call ends, so leaving the test with the stop still stuck would
    // hang here instead of failing.
    auto stop = std::async(std::launch::async, [&] { return stop_recording(*s.app, *services, ""); });
    const bool returned = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) busy->end_call.set_value();  // lets the stuck stop end, so the failure is reported
    ASSERT_TRUE(returned) << "the stop waited on the engine's call";
    EXPECT_TRUE(stop.get());
    ASSERT_EQ(s.events.of("recording-stopped").size(), 1u);
    EXPECT_EQ(s.events.of("recording-stopped")[0]["persistence"]["code"], "TRANSCRIPTION_INCOMPLETE");
    expect_registry_clear();
    EXPECT_EQ(busy->unloads.load(), 0);

    // The unload left behind frees the model as soon as the call returns.
    busy->end_call.set_value();
    // The late unload finishes on another thread, so its count is polled. The deadline turns a
    // model that is never freed into a failure rather than an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (busy->unloads.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(busy->unloads.load(), 1) << "the model was never freed";
}

TEST(Stop, AHangingJoinTimesOutTheSaveAndKeepsTheCheckpoints) {
    // The save limit of 500 ms set below is shorter than ffmpeg's 3 s, so the stop gives up first
    // and the save ends later by itself.
    LiveSession s({.encode = std::chrono::seconds(60), .ffmpeg = std::chrono::seconds(3)});
    s.commit();
    s.feed(5);
    auto services = s.services();
    services->stop.limits.save = std::chrono::milliseconds(500);
    // Has to exist before the stop reaches the join. The checkpoints are encoded without a
    // "concat" argument and are not held up.
    qv::test::write_file(HANG_MARKER, "");

    ASSERT_TRUE(stop_recording(*s.app, *services, ""));
    // The abandoned save still holds the manager; it ends once ffmpeg is stopped at its own limit.
    while (s.manager.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every test in the process uses the same script, so a marker left behind would hang their
    // joins too. It goes only after the abandoned save has ended.
    fs::remove(HANG_MARKER);

    const auto stopped = s.events.of("recording-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["persistence"]["code"], "AUDIO_SAVE_TIMEOUT");
    EXPECT_EQ(stopped[0]["folder_path"], s.folder().string());
    // Five seconds fit in the first checkpoint. The sleeping script never ran the real ffmpeg for
    // the join, so no audio.mp4 was produced.
    EXPECT_TRUE(fs::exists(s.folder() / ".checkpoints" / "audio_chunk_000.mp4"));
    EXPECT_FALSE(fs::exists(s.folder() / "audio.mp4"));
    expect_registry_clear();
}

TEST(Stop, ASecondStopWaitsAndNeitherUnloadsNorReportsTwice) {
    LiveSession s;
    s.engine->hang = true;
    s.commit();
    s.feed(4);
    auto services = s.services();
    services->stop.limits.drain = std::chrono::milliseconds(600);
    services->stop.limits.cancel_wait = std::chrono::milliseconds(50);

    // Both futures are declared after `s` and `services`, so they are destroyed first, and their
    // destructors wait for the calls that still use those objects.
    auto first = std::async(std::launch::async, [&] { return stop_recording(*s.app, *services, ""); });
    while (s.events.of("recording-shutdown-progress").size() < 2) std::this_thread::yield();
    // Two progress events mean that the first stop has announced "processing_transcripts". The
    // hung engine keeps it in the drain for up to 600 ms, and the second stop is started within
    // that window.
    EXPECT_TRUE(IS_RECORDING_STOPPING.load());
    auto second = std::async(std::launch::async, [&] { return stop_recording(*s.app, *services, ""); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    EXPECT_EQ(s.events.of("recording-stopped").size(), 1u);
    // Five is one complete run, with ticks left out; a second run would add its own stages.
    EXPECT_EQ(stages(s.events.of("recording-shutdown-progress")).size(), 5u);
    EXPECT_EQ(s.unload->unloads.load(), 1);
    expect_registry_clear();
}

// The fixture is built but never committed, so the stop has to return success without sending even
// a progress event.
TEST(Stop, WithoutARecordingNothingHappens) {
    LiveSession s;
    ASSERT_TRUE(stop_recording(*s.app, *s.services(), ""));
    EXPECT_TRUE(s.events.entries().empty());
    EXPECT_EQ(s.unload->unloads.load(), 0);
}

TEST(Stop, ACommittedSessionWithoutManagerStillEndsAndReportsTheFailure) {
    LiveSession s;
    // Commits directly instead of through s.commit(), so no capture, transcription task, sink or
    // listener exists.
    ASSERT_TRUE(commit_recording_start(start_epoch_snapshot(), s.manager, "id-x",
                                       {"meeting", "voxtral", "voxtral", "m"}));
    // Empties the slot but leaves the session marked as recording. The fixture's own pointer keeps
    // the manager alive.
    RECORDING_MANAGER.take();

    ASSERT_TRUE(stop_recording(*s.app, *s.services(), ""));
    // No transcription task: one "processing_transcripts" and no ticks.
    EXPECT_EQ(s.events.of("recording-shutdown-progress").size(), 5u);
    const Json stopped = s.events.of("recording-stopped").at(0);
    // A session without a manager counts as a failed save. Folder and name are null even though
    // the fixture's saver was given the name "Stop Test".
    EXPECT_EQ(stopped["persistence"]["code"], "AUDIO_SAVE_FAILED");
    EXPECT_TRUE(stopped["folder_path"].is_null());
    EXPECT_TRUE(stopped["meeting_name"].is_null());
    EXPECT_EQ(stopped["recording_session_id"], "id-x");
    EXPECT_EQ(s.unload->unloads.load(), 0);  // the streaming engine stays prepared
    expect_registry_clear();
}

namespace {
// An event channel that refuses one event, or throws on one.
struct FailingEmitter : qv::shell::EventEmitter {
    // `refuse` holds an event name, while `crash` holds a stage name within the progress events.
    std::string refuse, crash;
    qv::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
        // The event name is tested first, so "stage" is read only from progress payloads.
        if (event == "recording-shutdown-progress" && payload["stage"] == crash)
            throw std::runtime_error("boom");
        if (event == refuse) return qv::unexpected(std::string("event channel closed"));
        return {};
    }
};
}  // namespace

// Covers the two ways a stop can break off: an error returned by the emitter and an exception
// thrown by it. Each block has its own session, whose destructor clears the slots before the next
// one commits.
TEST(Stop, EveryWayOutClearsTheFlags) {
    {
        LiveSession s;
        ASSERT_TRUE(commit_recording_start(start_epoch_snapshot(), s.manager, "id-1",
                                           {"meeting", "standard", "parakeet", "tiny"}));
        auto emitter = std::make_shared<FailingEmitter>();
        // This is the last event of a stop, so all earlier stages have run when the error arrives.
        // Its text must reach the caller unchanged.
        emitter->refuse = "recording-stopped";
        auto r = stop_recording_with(emitter, *s.services());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "event channel closed");
        expect_registry_clear();
    }
    {
        LiveSession s;
        ASSERT_TRUE(commit_recording_start(start_epoch_snapshot(), s.manager, "id-2",
                                           {"meeting", "standard", "parakeet", "tiny"}));
        auto emitter = std::make_shared<FailingEmitter>();
        // The third stage, so the exception strikes midway, after the audio and transcript stages.
        // The flags then have to be cleared while the stack unwinds.
        emitter->crash = "unloading_model";
        EXPECT_THROW((void)stop_recording_with(emitter, *s.services()), std::runtime_error);
        // The same emitter is used once more below and would throw again if that stop got as far
        // as unloading, so its success shows that it returned early.
        expect_registry_clear();
        // The next stop finds nothing to stop.
        EXPECT_TRUE(stop_recording_with(emitter, *s.services()));
    }
}
