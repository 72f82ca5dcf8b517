// The audio a SIGKILL takes from a recording, and what keeping the audio since the last checkpoint
// costs.
//
// BM_SigkillLoss/<s>: the built program, headless, records a private PulseAudio daemon's virtual
// microphone (espeak-ng speech played into it from the start) and is killed with SIGKILL <s> seconds
// after "recording-started"; a new launch recovers the meeting through the interrupted-meeting
// commands. Five runs; the counters are medians (and the worst run): "lost_s" is the time recorded
// minus the length of the recovered audio.mp4; "lost_checkpoints_only_s" is the time recorded minus
// the audio of the checkpoint files the kill left, that is what the recovery gave back before the
// tail was kept (the checkpoints are written exactly as then).
//
// BM_TailPerMinute/<policy>: one minute of the mix in its 50 ms windows through the tail writer on
// this disk (a folder under the build tree), emptied every 30 s as the checkpoints do. Policy 0 is
// the program's (each window written at once, fdatasync once per second of audio); 1 writes without
// any fdatasync; 2 calls fdatasync after every window. Counters per minute of audio: bytes written,
// write(2) and fdatasync(2) calls; the CPU time per iteration is the CPU time per minute of audio,
// and "wall_ms" the time the writer held up the saver.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/audio_tail.hpp"
#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::HeadlessProgram;
using qv::test::Json;
using qv::test::PulseDaemon;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned RATE = 48000;

double seconds_of(const fs::path& mp4) {
    auto length = qv::audio::recording::read_mp4_audio_length(mp4);
    return length && length->timescale ? static_cast<double>(length->ticks) / length->timescale : 0.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct KillRun {
    double recorded = -1, checkpoints = 0, recovered = 0;
};

KillRun kill_at(const PulseDaemon& daemon, const fs::path& speech, double at_s) {
    KillRun run;
    std::string meeting;
    {
        HeadlessProgram app;
        if (app.port() == 0) return run;
        auto events = app.events();
        if (app.call("start_recording_with_devices_and_meeting",
                     Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Crash bench"}},
                     300) != "200 null")
            return run;
        if (!events->wait_for_event("recording-started", 60s)) return run;
        Clock::time_point began{};
        for (const auto& e : events->events())
            if (e.name == "recording-started") began = e.received;
        auto folder = app.result("get_meeting_folder_path");
        if (!folder.is_string()) return run;
        meeting = folder.get<std::string>();
        // Speech plays on until the kill, which comes at the given second after the start.
        std::atomic<bool> killed{false};
        std::thread speaker([&] {
            while (!killed) daemon.play("mic_feed", speech);
        });
        std::this_thread::sleep_until(
            began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at_s)));
        ::kill(app.program().pid(), SIGKILL);
        run.recorded = std::chrono::duration<double>(Clock::now() - began).count();
        killed = true;
        speaker.join();
        app.program().wait_for(30s);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(meeting) / ".checkpoints", ec))
        if (entry.path().extension() == ".mp4") run.checkpoints += seconds_of(entry.path());
    HeadlessProgram next;
    if (next.port() == 0) return KillRun{};
    next.result("has_audio_checkpoints", Json{{"meetingFolder", meeting}});
    auto status =
        next.result("recover_audio_from_checkpoints", Json{{"meetingFolder", meeting}, {"sampleRate", RATE}});
    if (status.is_object() && status["status"] == "success")
        run.recovered = seconds_of(fs::path(meeting) / "audio.mp4");
    return run;
}

void BM_SigkillLoss(benchmark::State& state) {
    std::string reason;
    auto daemon = PulseDaemon::start(
        {PulseDaemon::null_sink("desk", "Desk Output"), PulseDaemon::null_sink("mic_feed", "Mic Feed"),
         PulseDaemon::virtual_source("fake_mic", "mic_feed", "FakeMic"), "set-default-sink desk",
         "set-default-source fake_mic"},
        &reason);
    if (!daemon) return state.SkipWithError(reason.c_str());
    daemon->use_in_this_process();
    auto speech = PulseDaemon::speech_wav(qv::test::STAND_IN_SENTENCE, qv::test::make_temp_dir("speech"));
    if (!speech) return state.SkipWithError("no speech from espeak-ng");
    qv::test::install_default_parakeet_model();

    std::vector<double> lost, lost_before, recorded;
    for (auto _ : state) {
        const KillRun run = kill_at(*daemon, *speech, static_cast<double>(state.range(0)));
        if (run.recorded < 0) return state.SkipWithError("the recording did not start");
        recorded.push_back(run.recorded);
        lost.push_back(run.recorded - run.recovered);
        lost_before.push_back(run.recorded - run.checkpoints);
    }
    state.counters["recorded_s"] = median(recorded);
    state.counters["lost_s"] = median(lost);
    state.counters["lost_s_worst"] = *std::max_element(lost.begin(), lost.end());
    state.counters["lost_checkpoints_only_s"] = median(lost_before);
    state.counters["lost_checkpoints_only_s_worst"] =
        *std::max_element(lost_before.begin(), lost_before.end());
}
BENCHMARK(BM_SigkillLoss)->Arg(12)->Arg(45)->Iterations(5)->Unit(benchmark::kSecond);

void BM_TailPerMinute(benchmark::State& state) {
    const std::uint64_t window = RATE / 20;
    const std::uint64_t sync_every = state.range(0) == 0   ? 0
                                     : state.range(0) == 1 ? std::numeric_limits<std::uint64_t>::max()
                                                           : window;
    const fs::path dir = fs::path(QV_BENCH_DISK_DIR) / fmt::format("tail-{}", ::getpid());
    fs::create_directories(dir);
    std::vector<float> samples(window);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    std::uint64_t bytes = 0, writes = 0, syncs = 0;
    double wall = 0;
    for (auto _ : state) {
        qv::audio::recording::AudioTail tail(dir, RATE, sync_every);
        const auto began = Clock::now();
        for (std::uint64_t n = 0; n < 60 * 20; ++n) {
            tail.append(samples);
            if ((n + 1) % (30 * 20) == 0) tail.restart(static_cast<std::uint32_t>((n + 1) / (30 * 20)));
        }
        wall += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        bytes += tail.bytes_written();
        writes += tail.write_calls();
        syncs += tail.sync_calls();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["bytes_per_min"] = static_cast<double>(bytes) / runs;
    state.counters["writes_per_min"] = static_cast<double>(writes) / runs;
    state.counters["fdatasyncs_per_min"] = static_cast<double>(syncs) / runs;
    state.counters["wall_ms"] = wall / runs;
    fs::remove_all(dir);
}
BENCHMARK(BM_TailPerMinute)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
