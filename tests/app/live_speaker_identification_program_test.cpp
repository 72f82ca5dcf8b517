// Live speaker identification in the real program, headless, against a private PulseAudio daemon:
// speech played on the default output is the system audio. A fake diarization helper named by
// QUORVANTELIX_MIRELKAST gives every quarter second to its speaker "1"; its process is killed during
// the recording to see what the program and the page make of it. The built helper over the
// generated stand-in models labels a two-sided conversation as it is spoken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "app/recording_program_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::Json;

constexpr const char* LOSS_PHASE = "speaker-identification";

class LiveSpeakersInProgram : public qv::test::RecordingProgramFixture {
protected:
    void SetUp() override {
        helper_ = qv::test::make_temp_dir("helper") / "mirelkast";
        // It notes its process id beside itself, then answers each quarter second of its input.
        qv::test::write_file(helper_, R"PY(#!/usr/bin/python3
import json, os, sys
with open(sys.argv[0] + ".pids", "a") as f:
    f.write("%d\n" % os.getpid())
piece, t = 4000, 0
while True:
    data = sys.stdin.buffer.read(piece * 4)
    if len(data) < piece * 4:
        break
    print(json.dumps({"t0": t / 16000, "t1": (t + piece) / 16000, "speaker": "1", "confidence": 0.9}), flush=True)
    t += piece
    print(json.dumps({"finalized_through": t / 16000}), flush=True)
)PY");
        ::chmod(helper_.c_str(), 0700);
        ::setenv("QUORVANTELIX_MIRELKAST", helper_.c_str(), 1);  // the program inherits it
        RecordingProgramFixture::SetUp();
    }
    void TearDown() override {
        RecordingProgramFixture::TearDown();
        ::unsetenv("QUORVANTELIX_MIRELKAST");
    }

    // The process ids of every helper started so far, in start order.
    std::vector<pid_t> helpers() const {
        std::vector<pid_t> pids;
        const fs::path list = helper_.string() + ".pids";
        if (!fs::exists(list)) return pids;
        const std::string text = qv::test::read_file(list);
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, nl - at))));
        return pids;
    }
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return done();
    }
    // Plays the sentence on the system side until a line of this session with `source` arrives.
    bool line_from(const std::string& source) {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t from = events_->events().size();
            if (!daemon_->play("desk", speech_)) return false;
            if (wait_until([&] { return sources(from).count(source) > 0; }, 15s)) return true;
        }
        return false;
    }
    // The sources of this session's lines published at or after position `from` of the events.
    std::map<std::string, int> sources(std::size_t from = 0) {
        std::map<std::string, int> seen;
        const auto all = events_->events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].name == "transcript-update" && all[i].payload["recording_session_id"] == session_)
                ++seen[all[i].payload["source"].get<std::string>()];
        return seen;
    }
    std::vector<Json> losses() {
        std::vector<Json> told;
        for (const auto& e : events_->events())
            if (e.name == "transcription-error" && e.payload["phase"] == LOSS_PHASE)
                told.push_back(e.payload);
        return told;
    }
    static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

    fs::path helper_;
    std::string session_;
};

TEST_F(LiveSpeakersInProgram, AKilledHelperIsReplacedOnceAndThePageIsToldOfEachLoss) {
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Speakers"}}, 300),
              "200 null")
        << program_->log();
    auto started = events_->wait_for_event("recording-started", 60s);
    ASSERT_TRUE(started) << program_->log();
    session_ = (*started)["recording_session_id"];
    ASSERT_TRUE(wait_until([&] { return helpers().size() == 1; })) << "awaited the helper" << program_->log();
    ASSERT_TRUE(line_from("system:S1")) << "awaited a line of the first helper's speaker" << program_->log();
    EXPECT_TRUE(losses().empty());

    // Killed: a fresh helper takes over, its speaker is not taken for the dead one's, the page hears once.
    const pid_t first = helpers()[0];
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return helpers().size() == 2; }))
        << "awaited a fresh helper" << program_->log();
    ASSERT_TRUE(wait_until([&] { return !losses().empty(); })) << "awaited the page's message";
    ASSERT_TRUE(line_from("system:S2")) << "awaited a line of the fresh helper's speaker" << program_->log();
    const pid_t second = helpers()[1];
    EXPECT_TRUE(alive(second));
    ASSERT_EQ(losses().size(), 1u);
    const Json restarted = losses()[0];
    EXPECT_EQ(restarted["actionable"], false);
    EXPECT_EQ(restarted["restarted"], true);
    EXPECT_EQ(restarted["error"],
              "Diarization helper for system stopped during the recording: it ended (signal: 9 (SIGKILL))");
    EXPECT_EQ(
        restarted["userMessage"],
        "Speaker identification of the system audio stopped and was restarted (it ended (signal: 9 "
        "(SIGKILL))). Speakers heard from now on get new numbers; speech in between is labelled Unknown "
        "speaker.");

    // Killed again: no third helper; lines fall back to the unknown label; the page hears once more.
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return losses().size() == 2; })) << "awaited the page's second message";
    ASSERT_TRUE(line_from("system:unknown")) << "awaited a line with the fallback label" << program_->log();
    EXPECT_EQ(losses()[1]["restarted"], false);
    EXPECT_EQ(losses()[1]["userMessage"],
              "Speaker identification of the system audio stopped (it ended (signal: 9 (SIGKILL))); speaker "
              "labels fall back to Unknown speaker for the rest of the recording.");
    EXPECT_EQ(helpers().size(), 2u) << "a second loss starts no third helper";
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(alive(second));

    // The recording still stops and saves every line it published, each with its label.
    auto stopped = stop_and_wait();
    ASSERT_TRUE(stopped) << program_->log();
    EXPECT_EQ((*stopped)["persistence"].dump(), R"({"status":"saved"})");
    std::map<std::uint64_t, std::string> published;
    for (const auto& e : events_->events())
        if (e.name == "transcript-update" && e.payload["recording_session_id"] == session_)
            published[e.payload["sequence_id"].get<std::uint64_t>()] = e.payload["source"];
    const fs::path folder = (*stopped)["folder_path"].get<std::string>();
    auto transcripts = Json::parse(qv::test::read_file(folder / "transcripts.json"), nullptr, false);
    ASSERT_TRUE(transcripts.is_object()) << qv::test::read_file(folder / "transcripts.json");
    std::map<std::uint64_t, std::string> saved;
    for (const auto& s : transcripts["segments"])
        saved[s["sequence_id"].get<std::uint64_t>()] = s.value("source", std::string());
    EXPECT_EQ(saved, published);
    EXPECT_EQ(losses().size(), 2u);
    EXPECT_EQ(helpers().size(), 2u);
}

// The built helper over the stand-in models, which give the synthetic voice the speaker "1".
class RealHelperInProgram : public qv::test::RecordingProgramFixture {
protected:
    void SetUp() override {
        const fs::path cache =
            fs::path(std::getenv("XDG_DATA_HOME")) / "Brenovaxis" / "Models" / "speaker-diarization";
        fs::create_directories(cache.parent_path());
        fs::copy(qv::test::in_build(MIRELKAST_TEST_MODELS_DIR), cache,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        options_.env = {{"QUORVANTELIX_MIRELKAST", qv::test::in_build_text(MIRELKAST_BINARY)}};
        RecordingProgramFixture::SetUp();
    }
};

// The other side's line waits for its speaker timeline, at most the publisher's 6 s past its
// transcription, and is labelled "system:unknown" when the timeline has not covered it by then. The
// helper's own windows finalize a time only once a further 5 to 10 s of audio have arrived, so a
// label is known only because the end of the line's speech was finalized at once.
TEST_F(RealHelperInProgram, TheOtherSidesLinesAreLabelledAsSoonAsTheirSpeechEnds) {
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Two sides"}}, 300),
              "200 null")
        << program_->log();
    auto started = events_->wait_for_event("recording-started", 60s);
    ASSERT_TRUE(started) << program_->log();
    const std::string session = (*started)["recording_session_id"];

    // Turn by turn: the microphone's side, then the other side; each turn's line awaited before the next.
    auto session_lines = [&](std::size_t from) {
        std::vector<qv::test::EventStream::Event> found;
        const auto all = events_->events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].name == "transcript-update" && all[i].payload["recording_session_id"] == session)
                found.push_back(all[i]);
        return found;
    };
    for (int turn = 0; turn < 6; ++turn) {
        const std::string side = turn % 2 == 1 ? "system" : "mic";
        const std::size_t from = events_->events().size();
        ASSERT_TRUE(daemon_->play(side == "system" ? "desk" : "mic_feed", speech_));
        const auto spoken = std::chrono::steady_clock::now();
        std::optional<qv::test::EventStream::Event> line;
        while (!line && std::chrono::steady_clock::now() < spoken + 30s) {
            events_->wait_for_event("transcript-update", 1s, events_->events().size());
            // A pause inside the sentence may give a line before its end: the one after it is awaited.
            for (const auto& e : session_lines(from))
                if (!line && e.received >= spoken &&
                    e.payload["source"].get<std::string>().rfind(side, 0) == 0)
                    line = e;
        }
        ASSERT_TRUE(line) << "awaited the line of turn " << turn << program_->log();
        std::printf("turn %d: \"%s\" %.2f s after its speech\n", turn,
                    line->payload["source"].get<std::string>().c_str(),
                    std::chrono::duration<double>(line->received - spoken).count());
    }
    auto stopped = stop_and_wait();
    ASSERT_TRUE(stopped) << program_->log();
    // Every line of the other side has its speaker, none the fallback "system:unknown".
    int other_side = 0;
    for (const auto& e : session_lines(0)) {
        const std::string source = e.payload["source"];
        if (source.rfind("system", 0) != 0) continue;
        ++other_side;
        EXPECT_EQ(source, "system:S1") << e.payload.dump();
    }
    EXPECT_GE(other_side, 3);
}

}  // namespace
