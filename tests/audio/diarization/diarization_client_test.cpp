// The live client against the built helper (with the generated tone models) and scripted fakes.
#include "audio/diarization/diarization_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "support/build_paths.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace qv::audio::diarization {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A voice: a sine broken by a 40 ms pause every 300 ms, as the test models need (see
// tools/make_diarizer_test_models.py).
std::vector<float> tone(double hz, double seconds, int rate) {
    // The vector starts as all zeros, so the samples skipped below are the silence of the pauses.
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    // At 48000 Hz a period is 14400 samples, of which the first 12480 sound and the last 1920 are
    // silent, which is the 40 ms pause.
    const auto period = static_cast<std::size_t>(0.3 * rate), voiced = static_cast<std::size_t>(0.26 * rate);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % period >= voiced) continue;
        // The phase comes from the absolute sample index, so the sine continues across a pause as
        // if it had never been broken.
        out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return out;
}

// Writes a shell script into a temporary directory and makes it executable, since the client
// starts the helper as a program. The caller still has to pass the path to use_helper.
fs::path fake_helper(const std::string& name, const std::string& body) {
    const fs::path path = qv::test::make_temp_dir("fake") / name;
    qv::test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
}

class DiarizationClientTest : public ::testing::Test {
protected:
    // Set before each test because one of them turns this process-wide switch off.
    void SetUp() override { SPEAKER_ID_V2_ENABLED = true; }
    // Keeps one test's helper path from reaching the next, as the environment belongs to the whole
    // process.
    void TearDown() override { ::unsetenv("QUORVANTELIX_MIRELKAST"); }
    static void use_helper(const fs::path& path) { ::setenv("QUORVANTELIX_MIRELKAST", path.c_str(), 1); }
};

// The mapping picks input samples by index, counted from the start of the recording and not from
// the start of the block, so rounding does not build up over many blocks.
TEST_F(DiarizationClientTest, IndexMappingKeepsTheHelpersClock) {
    std::vector<float> block(1000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    std::uint64_t fed = 0;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        sizes.push_back(map_to_16k(block.data(), block.size(), fed, 48000).size());
        fed += block.size();
    }
    // At 48000 Hz every third sample is taken. The first block covers 0 to 999 and holds 334
    // multiples of 3, the next two hold 333 each, together 1000 for 3000 samples. Restarting at
    // each block would give 334 three times and make the helper's clock run ahead.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{334, 333, 333}));
    EXPECT_EQ(map_to_16k(block.data(), 480, 0, 48000).size(), 160u);
    EXPECT_EQ(map_to_16k(block.data(), 480, 0, 48000)[1], 3.0f);
    EXPECT_EQ(map_to_16k(block.data(), 1000, 0, 16000), block);
    // Below 16000 Hz samples are repeated, not interpolated: 4 samples at 8000 Hz become 8.
    const auto up = map_to_16k(block.data(), 4, 0, 8000);
    EXPECT_EQ(up, (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST_F(DiarizationClientTest, HelperMessagesAreTriedInOrder) {
    // This object would also do as a progress message; it becomes a segment because that form is
    // tried first and extra keys are ignored.
    auto seg =
        parse_helper_message(R"({"t0":1,"t1":2.5,"speaker":"1","confidence":1,"finalized_through":9})");
    ASSERT_TRUE(seg);
    EXPECT_EQ(std::get<Segment>(*seg).t1, 2.5);
    // A segment may also come as an array in the order t0, t1, speaker, confidence, with white
    // space around it.
    auto arr = parse_helper_message(R"( [1, 2, "2", 0.5] )");
    ASSERT_TRUE(arr);
    EXPECT_EQ(std::get<Segment>(*arr).speaker, "2");
    auto progress = parse_helper_message(R"({"finalized_through":5})");
    ASSERT_TRUE(progress);
    EXPECT_EQ(std::get<Progress>(*progress).finalized_through, 5);
    EXPECT_TRUE(std::holds_alternative<ProfileRow>(
        *parse_helper_message(R"({"embedding":[0.5],"model":"m","profile":"1","seconds":16})")));

    // The array form needs all four values, and a number given as text is not converted.
    for (const char* bad : {"{}", "[1,2]", R"({"finalized_through":"5"})", R"([5])"}) {
        auto r = parse_helper_message(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "data did not match any variant of untagged enum HelperMessage") << bad;
    }
    // A repeated key and text after the closing brace both make the whole line invalid.
    EXPECT_FALSE(parse_helper_message(R"({"finalized_through":1,"finalized_through":2})"));
    EXPECT_FALSE(parse_helper_message(R"({"finalized_through":1} x)"));
}

TEST_F(DiarizationClientTest, SwitchOffOrMissingHelperGivesNoClient) {
    SPEAKER_ID_V2_ENABLED = false;
    use_helper("/nonexistent/mirelkast");
    EXPECT_EQ(DiarizationClient::start(48000, "system"), nullptr);
    // With the switch off, start() returns without complaining about the helper, so the flag stays
    // false although the path does not exist. This is checked first because the flag belongs to
    // the process and the next start sets it.
    EXPECT_FALSE(WARNED_UNAVAILABLE.load());

    SPEAKER_ID_V2_ENABLED = true;
    EXPECT_EQ(DiarizationClient::start(48000, "system"), nullptr);
    EXPECT_TRUE(WARNED_UNAVAILABLE.load());
    // The configured path is returned as it stands, whether or not a file exists there.
    EXPECT_EQ(helper_path(), fs::path("/nonexistent/mirelkast"));
}

TEST_F(DiarizationClientTest, ReaderKeepsOnlyKnownSegmentsAndProgress) {
    // The script reads its input to the end before printing, so the messages arrive only once
    // finish() has closed the input. Dropped are the lines that do not parse, the unknown and
    // blank speakers, the segment of zero length, the negative start and the confidence above 1.
    // The array segment and the last one remain, the latter despite its carriage return.
    use_helper(fake_helper("scripted", R"SH(cat >/dev/null
printf '%s\n' '{}' '[1,2]' '' '   ' 'not json' \
  '{"confidence":0.9,"speaker":"unknown","t0":0,"t1":1}' \
  '{"confidence":0.9,"speaker":"mic:unknown","t0":0,"t1":1}' \
  '{"confidence":0.9,"speaker":" ","t0":0,"t1":1}' \
  '{"confidence":0.9,"speaker":"1","t0":1,"t1":1}' \
  '{"confidence":0.9,"speaker":"1","t0":-1,"t1":1}' \
  '{"confidence":1.5,"speaker":"1","t0":0,"t1":1}' \
  '[0,4,"1",0.9]' \
  '{"finalized_through":8}' '{"finalized_through":6}' \
  '{"embedding":[1],"model":"m","profile":"1","seconds":20}'
printf '{"confidence":0.8,"speaker":"2","t0":4,"t1":8}\r\n'
)SH"));
    auto client = DiarizationClient::start(16000, "mic");
    ASSERT_NE(client, nullptr);
    client->feed_audio(std::vector<float>(16000, 0.0f));
    // Copied before finish() and read after it: the copy shares its state with the client's
    // timeline and sees the results that arrive later.
    const SpeakerTimeline timeline = client->timeline();
    client->finish();
    EXPECT_TRUE(timeline.closed());
    // Progress never goes back: the 6 sent after the 8 is ignored.
    EXPECT_EQ(timeline.finalized_through(), 8);
    const auto segments = timeline.segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speaker, "1");
    EXPECT_EQ(segments[1].speaker, "2");
    // The label joins the source given to start() with the speaker's number, so the same voice
    // number under "system" would read system:S1.
    EXPECT_EQ(timeline.resolve(0, 3), "mic:S1");
    EXPECT_EQ(timeline.resolve(5, 8), "mic:S2");
    client->finish();  // a second call does nothing
}

TEST_F(DiarizationClientTest, HelperThatIgnoresTheEndOfItsInputIsKilled) {
    // With exec the sleep takes over the shell's process id, so the kill reaches the sleeping
    // process itself and leaves no child behind.
    use_helper(fake_helper("stubborn", "cat >/dev/null\nexec sleep 600\n"));
    DiarizationClient::Config config;
    // Shortens the wait for a voluntary exit, which this helper would stretch to ten minutes.
    config.finish_timeout = 200ms;
    auto client = DiarizationClient::start(16000, "system", config);
    ASSERT_NE(client, nullptr);
    // Taken while the helper runs, as the probe below needs it after finish().
    const pid_t pid = client->helper_pid();
    client->feed_audio(std::vector<float>(1600, 0.0f));
    client->finish();
    EXPECT_TRUE(client->timeline().closed());
    // Signal 0 sends nothing and merely asks whether the process exists. A killed process that
    // nobody has waited for would still be found, so a failure here shows the reaping too.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

TEST_F(DiarizationClientTest, HelperThatExitsEarlyIsReplacedOnceThenOnlyFailsWrites) {
    use_helper(fake_helper("quitter", "exit 0\n"));
    std::vector<HelperLoss> losses;
    DiarizationClient::Config config;
    config.on_loss = [&](const HelperLoss& loss) { losses.push_back(loss); };
    auto client = DiarizationClient::start(48000, "system", config);
    ASSERT_NE(client, nullptr);
    const pid_t first = client->helper_pid();
    // Twenty seconds of audio at once, so writes hit a helper that is gone or about to go; neither
    // the broken pipe nor the loss may disturb the caller.
    for (int i = 0; i < 200; ++i) client->feed_audio(std::vector<float>(4800, 0.1f));
    // While the recording goes on, the ended helpers are reaped: no zombie waits for the finish.
    const auto proc_entry = "/proc/" + std::to_string(first);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((::access(proc_entry.c_str(), F_OK) == 0 || losses.size() < 2) &&
           std::chrono::steady_clock::now() < deadline) {
        // Feeding has to go on while waiting, since losses are noticed and reported from within
        // feed_audio.
        client->feed_audio(std::vector<float>(4800, 0.1f));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::access(proc_entry.c_str(), F_OK), 0) << "awaited the ended helper to be reaped before finish";
    ASSERT_EQ(losses.size(), 2u) << "awaited the helper and its one replacement to be lost";
    EXPECT_TRUE(losses[0].restarted);
    EXPECT_FALSE(losses[1].restarted);
    // A clean exit status is still a loss when the recording has not ended.
    EXPECT_EQ(losses[1].reason, "it ended (exit status: 0)");
    EXPECT_EQ(client->helper_pid(), -1);
    EXPECT_TRUE(client->timeline().closed()) << "the last loss lets holders stop waiting at once";
    client->finish();
    // finish() does not report the last loss a second time.
    EXPECT_EQ(losses.size(), 2u);
    // No helper delivered a segment, so there is no label even though the timeline is closed.
    EXPECT_FALSE(client->timeline().resolve(0, 1).has_value());
}

// A live fake of the helper: it adds its process id to "<its path>.pids", then per quarter second of
// input reports one segment of speaker "1" and its progress.
fs::path live_fake_helper() {
    const fs::path path = qv::test::make_temp_dir("fake") / "live";
    // A piece is 4000 floats of 4 bytes, a quarter second at 16000 Hz, and a short read means the
    // end of the input. The segment is printed before the progress that covers it, so a test that
    // sees the progress can rely on the segment. Each print is flushed, because Python would
    // otherwise hold back output to a pipe. Its clock always starts at 0 and its speaker is always
    // "1", which is what makes the client's own shifting and renumbering visible.
    qv::test::write_file(path, R"PY(#!/usr/bin/python3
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
    ::chmod(path.c_str(), 0700);
    return path;
}

// Returns the finished lines: text after the last line feed is left out, so a half-written entry
// does not count.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::string text = qv::test::read_file(path);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

TEST_F(DiarizationClientTest, AHelperKilledDuringTheRecordingIsReplacedOnceOnItsOwnClockAndNumbers) {
    const fs::path fake = live_fake_helper();
    use_helper(fake);
    std::vector<HelperLoss> losses;  // told on this thread, from feed_audio
    DiarizationClient::Config config;
    config.on_loss = [&](const HelperLoss& loss) { losses.push_back(loss); };
    auto client = DiarizationClient::start(16000, "system", config);
    ASSERT_NE(client, nullptr);
    const SpeakerTimeline& timeline = client->timeline();
    const std::vector<float> block(160, 0.1f);
    std::uint64_t fed = 0;
    // Feeds 10 ms blocks (about ten times faster than real time) until `done` holds.
    auto feed_until = [&](const std::function<bool()>& done) {
        // The limit turns a helper that never answers into a failed assertion instead of a test
        // that hangs.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            client->feed_audio(block);
            fed += block.size();
            std::this_thread::sleep_for(1ms);
        }
        // Asks once more, so a condition met in the last round still counts. `done` may therefore
        // run twice with the same `fed` and must give the same result both times.
        return done();
    };

    ASSERT_TRUE(feed_until([&] { return timeline.finalized_through() >= 1.0; }))
        << "awaited the first helper's first second";
    EXPECT_EQ(timeline.resolve(0, 1), "system:S1");
    const pid_t first = client->helper_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::uint64_t restart_at = 0;  // source samples fed before the block that found the helper dead
    ASSERT_TRUE(feed_until([&] {
        if (client->helper_pid() == first) return false;
        // By the time the new process id is seen, `fed` already includes the block whose feeding
        // started the replacement, and that block goes to the fresh helper. With fed at 24160, for
        // example, restart_at is 24000 and the new clock starts at 1.5 s.
        restart_at = fed - block.size();
        return true;
    })) << "awaited a fresh helper";
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_TRUE(losses[0].restarted);
    EXPECT_EQ(losses[0].source, "system");
    EXPECT_EQ(losses[0].reason, "it ended (signal: 9 (SIGKILL))");
    const double restart = static_cast<double>(restart_at) / 16000;
    // The audio the dead helper never finalized is final at once: its spans fall back without waiting.
    EXPECT_GE(timeline.finalized_through(), restart);
    EXPECT_FALSE(timeline.closed());

    ASSERT_TRUE(feed_until([&] { return timeline.finalized_through() >= restart + 1.0; }))
        << "awaited the fresh helper's first second";
    // Its clock starts where its audio does, and its speaker "1" is not the dead helper's "1".
    const auto segments = timeline.segments();
    // The dead helper's segments all carry "1", so the first other speaker marks the start of the
    // fresh helper's results.
    const auto resumed =
        std::find_if(segments.begin(), segments.end(), [&](const Segment& s) { return s.speaker != "1"; });
    ASSERT_NE(resumed, segments.end());
    // An exact comparison: the fresh helper counts from 0, so the start of its first segment is
    // the client's offset alone.
    EXPECT_EQ(resumed->t0, restart);
    // The fake said "1" again; the client gave it the next free number, as nothing shows that the
    // two helpers mean the same voice.
    EXPECT_EQ(resumed->speaker, "2");
    EXPECT_EQ(timeline.resolve(restart, restart + 1.0), "system:S2");
    EXPECT_EQ(timeline.resolve(0, 1), "system:S1");

    // A second death is final: no third helper, and holders stop waiting.
    const pid_t second = client->helper_pid();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(feed_until([&] { return losses.size() == 2; })) << "awaited the second loss";
    EXPECT_FALSE(losses[1].restarted);
    EXPECT_EQ(client->helper_pid(), -1);
    EXPECT_TRUE(timeline.closed());
    // Blocks after the second loss are accepted and dropped without a further report.
    for (int i = 0; i < 50; ++i) client->feed_audio(block);
    client->finish();
    EXPECT_EQ(losses.size(), 2u);
    // Each started helper added its own line, so two lines in this order show that no third one
    // was started.
    EXPECT_EQ(lines_of(fake.string() + ".pids"),
              (std::vector<std::string>{std::to_string(first), std::to_string(second)}));
}

TEST_F(DiarizationClientTest, HelperTooFarBehindIsGivenUpWithoutGaps) {
    // The fake reads nothing for a while, then reports how many samples it got and, when they are the
    // unbroken start of the ramp that was fed, one segment over them.
    const fs::path fake = qv::test::make_temp_dir("fake") / "slow";
    // Sleeping first keeps the pipe full and lets the client's queue grow. The progress is printed
    // in any case, but the segment only when every value equals its index, so a block missing in
    // the middle would show as a missing segment.
    qv::test::write_file(fake, R"PY(#!/usr/bin/python3
import json, struct, sys, time
time.sleep(1)
data = sys.stdin.buffer.read()
n = len(data) // 4
values = struct.unpack("<%df" % n, data[: 4 * n])
print(json.dumps({"finalized_through": n / 16000}), flush=True)
if n > 0 and all(v == i for i, v in enumerate(values)):
    print(json.dumps({"t0": 0, "t1": n / 16000, "speaker": "1", "confidence": 1.0}), flush=True)
)PY");
    ::chmod(fake.c_str(), 0700);
    use_helper(fake);
    DiarizationClient::Config config;
    // A small limit, so the queue overflows long before the 200 s are fed.
    config.max_queued_seconds = 1;
    auto client = DiarizationClient::start(16000, "system", config);
    ASSERT_NE(client, nullptr);
    std::vector<float> block(160);
    // Each sample holds its own index in the recording. The highest is just under 3.2 million,
    // which a float represents exactly, so the helper can compare for equality.
    auto feed = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            for (std::size_t k = 0; k < block.size(); ++k)
                block[k] = static_cast<float>(i * 160 + static_cast<int>(k));
            client->feed_audio(block);
        }
    };
    // Half a second fits the pipe; once it has left the queue, the rest overflows the queue.
    feed(0, 50);
    // An empty queue shows that the first 8000 samples, 32000 bytes, have gone into the pipe
    // although the helper has read nothing yet. Without this wait they might be among what is
    // given up, and the lower bound of 0.5 s below would not be certain.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         client->queued_seconds() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(client->queued_seconds(), 0) << "awaited the first half second to leave the queue for 30 s";
    // Fed without pause, 199.5 s of audio come far faster than the sleeping helper takes them.
    feed(50, 20000);
    client->finish();
    const auto& timeline = client->timeline();
    EXPECT_GE(timeline.finalized_through(), 0.5);
    EXPECT_LT(timeline.finalized_through(), 200);  // far from all 200 s that were fed
    // Giving up has to cut the stream at one point. Dropping single blocks and carrying on would
    // shift every later time on the helper's clock.
    ASSERT_EQ(timeline.segments().size(), 1u) << "the helper got a broken stream";
}

TEST_F(DiarizationClientTest, AHelperThatCannotLoadItsModelsIsReportedOncePerRecordingWithItsReason) {
    // 200 KB of older lines first: only the last 64 KiB of standard error are kept.
    use_helper(fake_helper("failing", R"SH(echo 'first line of all' >&2
i=0; while [ $i -lt 2000 ]; do echo "[WARN] [Brenovaxis.DownloadUtils] retry line $i padded to one hundred bytes ......................" >&2; i=$((i+1)); done
echo 'mirelkast: fatal error: Model wespeaker_v2.onnx has another form: expected one input float [batch, frames, 80]' >&2
exit 1
)SH"));
    // The reason is the helper's last line of standard error without its "mirelkast: fatal error:
    // " prefix.
    const std::string reported =
        "Diarization helper for system stopped during the recording: Model wespeaker_v2.onnx has another "
        "form: "
        "expected one input float [batch, frames, 80]; its speaker labels fall back to system:unknown";
    // One capture spans both recordings, so the counts add up and the expected number equals the
    // recording's number. A message limited to once per process would fail in the second round.
    qv::test::StderrCapture log;
    for (int recording = 1; recording <= 2; ++recording) {
        auto client = DiarizationClient::start(16000, "system");
        ASSERT_NE(client, nullptr);
        // The recording's blocks go on; the helper fails, and so does its one replacement.
        const std::vector<float> block(1600, 0.1f);
        const auto n = static_cast<std::size_t>(recording);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Waits for the final report, which comes after the replacement has failed as well; the
        // feeding drives both losses.
        while (log.count(reported) < n && std::chrono::steady_clock::now() < deadline) {
            client->feed_audio(block);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(log.count(reported), n) << log.text();
        // Two more seconds of audio must not repeat the report.
        for (int i = 0; i < 20; ++i) client->feed_audio(block);  // the rest of the recording
        client->finish();
        EXPECT_TRUE(client->timeline().closed());
        EXPECT_EQ(log.count(reported), n);
        // The first loss of each recording is logged with the same reason but announces the
        // replacement, so this too appears once per recording.
        EXPECT_EQ(log.count("expected one input float [batch, frames, 80]; a fresh helper takes over for the "
                            "rest of the recording"),
                  n);
    }
    const std::string text = log.text();
    // The last retry line lies within the kept tail, while the first line has been pushed out by
    // the output that followed it.
    EXPECT_NE(text.find("retry line 1999"), std::string::npos);
    EXPECT_EQ(text.find("first line of all"), std::string::npos) << "the tail is bounded";
    // The reason is the last line that is not blank, with the space at its end removed.
    EXPECT_EQ(helper_failure_reason("[WARN] a\n\nlast words \n"), "last words");
    EXPECT_EQ(helper_failure_reason(""), "");
}

// The helper's last messages reach the log whole: cut into pieces that each fit one log line, at
// line ends where a line fits and between whole characters where one does not, and nothing lost.
TEST(HelperTail, PiecesFitTheLogAndKeepEveryLineAndCharacter) {
    // Far more than 768 bytes in short lines, so cuts are needed and each can fall on a line end.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "[INFO] progress line " + std::to_string(i) + "\n";
    many += "mirelkast: fatal error: the model could not be loaded\n";
    // 900 characters of 2, 3 and 4 bytes in turn make 2700 bytes without a line end. Nine bytes
    // hold one round of three, so 85 rounds end at 765 and the limit of 768 falls inside a
    // three-byte character: a cut by bytes alone would break it.
    std::string wide;
    for (int i = 0; i < 900; ++i)
        wide += i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80";
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"many short lines", many},
        {"one line of multi-byte characters", wide + "\n"},
        {"no final line feed", "first\n" + wide},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = helper_tail_pieces(c.tail, 768);
        // Joining the pieces catches a lost or doubled byte, which the checks of size and encoding
        // would not notice.
        std::string joined;
        for (const auto& p : pieces) {
            EXPECT_LE(p.size(), 768u);
            EXPECT_TRUE(qv::text::valid_utf8(p)) << "a piece cut a character";
            joined += p;
        }
        EXPECT_EQ(joined, c.tail) << "the pieces are the tail unchanged";
    }
    // Where lines fit, no piece splits one: the fatal last line arrives in one piece.
    const auto pieces = helper_tail_pieces(many, 768);
    ASSERT_GT(pieces.size(), 1u);
    // This may be asked of every piece because the text itself ends with a line feed.
    for (const auto& p : pieces) EXPECT_EQ(p.back(), '\n');
    EXPECT_NE(pieces.back().find("mirelkast: fatal error: the model could not be loaded\n"),
              std::string::npos);
}

TEST_F(DiarizationClientTest, RealHelperTellsThreeVoicesApart) {
    // The models are put where the helper looks for them. XDG_DATA_HOME has to be set by the test
    // environment, as a path cannot be built from a null pointer.
    const fs::path cache =
        fs::path(std::getenv("XDG_DATA_HOME")) / "Brenovaxis" / "Models" / "speaker-diarization";
    fs::create_directories(cache.parent_path());
    // Creates the last directory if it is missing and overwrites the files otherwise, so the tests
    // that copy the models work in either order.
    fs::copy(qv::test::in_build(MIRELKAST_TEST_MODELS_DIR), cache,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    use_helper(qv::test::in_build(MIRELKAST_BINARY));

    auto client = DiarizationClient::start(48000, "system");
    ASSERT_NE(client, nullptr);
    // Three voices of 20 s each, then the first one again, to show that a returning voice gets its
    // old number back and not a fourth.
    for (const auto& part :
         {tone(300, 20, 48000), tone(700, 20, 48000), tone(1300, 20, 48000), tone(300, 20, 48000)}) {
        // Blocks of 10 ms. Each part has 960000 samples, a multiple of 480, so the last block does
        // not read past the end.
        for (std::size_t at = 0; at < part.size(); at += 480) client->feed_audio(part.data() + at, 480);
    }
    const SpeakerTimeline timeline = client->timeline();
    client->finish();
    EXPECT_TRUE(timeline.closed());
    EXPECT_EQ(timeline.finalized_through(), 80);
    // The spans asked for lie 2 s or more inside each voice, away from the changes at 20, 40 and
    // 60 s.
    EXPECT_EQ(timeline.resolve(2, 8), "system:S1");
    EXPECT_EQ(timeline.resolve(22, 28), "system:S2");
    EXPECT_EQ(timeline.resolve(42, 48), "system:S3");
    EXPECT_EQ(timeline.resolve(62, 68), "system:S1");
}

// A line's end asked for is final as soon as the helper holds its audio: no further audio is fed,
// where the helper's regular windows would wait for a full chunk and then its overlap.
TEST_F(DiarizationClientTest, RealHelperFinalizesALinesEndWithoutWaitingForMoreAudio) {
    const fs::path cache =
        fs::path(std::getenv("XDG_DATA_HOME")) / "Brenovaxis" / "Models" / "speaker-diarization";
    fs::create_directories(cache.parent_path());
    fs::copy(qv::test::in_build(MIRELKAST_TEST_MODELS_DIR), cache,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    use_helper(qv::test::in_build(MIRELKAST_BINARY));

    auto client = DiarizationClient::start(48000, "system");
    ASSERT_NE(client, nullptr);
    const SpeakerTimeline timeline = client->timeline();
    auto feed = [&](const std::vector<float>& part) {
        // The lengths used below, 144000 and 120000 samples, are multiples of 480, as this loop
        // needs.
        for (std::size_t at = 0; at < part.size(); at += 480) client->feed_audio(part.data() + at, 480);
    };
    auto final_through = [&](double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // the first includes the model load
        while (!timeline.is_finalized(seconds) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return timeline.is_finalized(seconds);
    };

    // A line of the first voice ends at 3 s; the audio stops with it.
    feed(tone(300, 3, 48000));
    // Times are in seconds from the start of the recording, and the audio up to this point has
    // been fed before it is asked for.
    client->finalize_through(3.0);
    ASSERT_TRUE(final_through(3.0)) << "finalized through " << timeline.finalized_through();
    EXPECT_EQ(timeline.resolve(0.5, 2.5), "system:S1");
    // A time asked for again, or earlier, asks nothing more.
    client->finalize_through(3.0);
    // Going back is harmless: the checks of the second line below find the clock where it should
    // be.
    client->finalize_through(1.0);

    // The next line, of the second voice, ends at 5.5 s.
    feed(tone(700, 2.5, 48000));
    // The 3 s of the first line and the 2.5 s of this one.
    client->finalize_through(5.5);
    ASSERT_TRUE(final_through(5.5)) << "finalized through " << timeline.finalized_through();
    // Exactly the time asked for, since no audio beyond it exists.
    EXPECT_EQ(timeline.finalized_through(), 5.5);
    EXPECT_EQ(timeline.resolve(3.5, 5.0), "system:S2");
    // The second voice must not change the label the first line already has.
    EXPECT_EQ(timeline.resolve(0.5, 2.5), "system:S1");

    client->finish();
    EXPECT_TRUE(timeline.closed());
    // finish() adds no time: everything fed was final before it.
    EXPECT_EQ(timeline.finalized_through(), 5.5);
}

}  // namespace
}  // namespace qv::audio::diarization
