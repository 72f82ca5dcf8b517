// Live transcription as a user meets it, with the default engine (Parakeet TDT 0.6B v3 int8) over
// random-weight graphs of its published architecture: the built program, headless, over a private
// PulseAudio daemon, recording a two-sided conversation in real time.
//
// The microphone is a pipe source and the other side a playback stream into the default sink (which the
// system-audio tap follows); both are fed from one clock in 20 ms blocks, turn by turn: a sentence of
// synthetic speech (espeak-ng) on one side, a pause, a sentence on the other. A pipe source is no
// playback stream, so the tap does not hear the microphone's side.
//
// Printed:
// - the first recording after the model's install (pressed at once: the model is opened as it is, its
//   optimised copy is made in the background, at the lowest priority, between recordings; with
//   QV_BENCH_LIVE_FIRST=prepared pressed once the launch's preparation of the copy has ended, as a
//   user's first meeting comes a while after onboarding, and how long that took) and the long one
//   after it: press -> "recording-started", press -> the first "transcript-update";
// - lag: for each sentence, the end of its speech (when its last block was fed) -> the first line of
//   its side published after it (before the next sentence of that side ends); median, 90th percentile
//   and largest, and how many sentences got no line in time;
// - with DIARIZER_DIR (the two files tools/make_diarizer_sized_models.py writes), live speaker
//   identification is on and the helper runs over those random-weight graphs of the published
//   diarizer models: the other side's lines wait for its speaker timeline, as a user's do; the lines
//   labelled with the fallback ":unknown" are counted. Without it identification is off;
// - the program's CPU time over the conversation's length (capture, voice activity, both sides'
//   recognition: CPU-seconds per second of conversation), and its peak resident memory (VmHWM) over the
//   whole run and during the long recording alone.
// The weights are random: the lines' words mean nothing, their cost is the real architecture's.
//
//   build/bench/audio_live_real_size_bench MODEL_DIR [minutes [DIARIZER_DIR]]     (default 10)
// MODEL_DIR holds the four files tools/make_parakeet_sized_models.py writes; run it under taskset.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/transcription/audio_processing.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/load_average.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::test::Json;

constexpr int RATE = 48000;
constexpr int BLOCK = RATE / 50;  // 20 ms
constexpr double PAUSE_S = 1.5;   // between turns
constexpr int PIPE_BYTES = 8192;  // 43 ms of samples
const char* V3 = "parakeet-tdt-0.6b-v3-int8";

const std::vector<std::string> SENTENCES = {
    "The budget review moves to Thursday afternoon.",
    "Please send the figures before noon, and keep the summary short.",
    "We talked to the supplier about the delivery dates in March.",
    "I think the second option is cheaper, but it takes longer to build.",
    "Can you share the slides with the whole team after the call?",
    "The customer asked for a demo of the new reporting screen.",
    "Let us meet again next week to decide on the hiring plan.",
    "Marketing wants the launch moved by two weeks because of the event.",
    "The test results came back this morning and they look good.",
    "I will write up the notes and send them to everyone tonight.",
};

struct Turn {
    int side;  // 0 microphone, 1 system audio
    std::size_t start, end;  // samples on the timeline
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long status_kb(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The model folder of the program's data folder, its files linked to MODEL_DIR's.
bool install(const fs::path& from) {
    const fs::path to = qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2/models/parakeet" / V3;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    for (const char* name :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
        fs::create_symlink(fs::absolute(from / name), to / name, ec);
        if (ec) return false;
    }
    return true;
}

// The diarizer's two models where the helper looks for them in the program's data folders.
bool install_diarizer(const fs::path& from) {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data == nullptr) return false;
    const fs::path to = fs::path(data) / "Brenovaxis" / "Models" / "speaker-diarization";
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    for (const char* name : {"pyannote_segmentation.onnx", "wespeaker_v2.onnx"}) {
        fs::copy_file(from / name, to / name, ec);
        if (ec) return false;
    }
    return true;
}

// Both sides fed from one clock: the microphone's pipe and a pacat playing into the default sink. Before
// play() and after the timeline ends, silence.
class Feeder {
public:
    Feeder(const fs::path& mic_fifo, const std::string& server) {
        // A block that does not fit is dropped, as a device drops what nobody records; the pipes hold
        // little, so what is fed is heard at once.
        mic_ = ::open(mic_fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (mic_ >= 0) ::fcntl(mic_, F_SETPIPE_SZ, PIPE_BYTES);
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string env = "PULSE_SERVER=" + server;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            ::putenv(const_cast<char*>(env.c_str()));
            ::execlp("pacat", "pacat", "--playback", "--device=desk", "--latency-msec=20", "--raw",
                     "--format=float32le", "--rate=48000", "--channels=1", "--client-name=Meeting call", nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        system_ = fds[1];
        ::fcntl(system_, F_SETPIPE_SZ, PIPE_BYTES);
        ::fcntl(system_, F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] { loop(); });
    }
    ~Feeder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (system_ >= 0) ::close(system_);
        if (mic_ >= 0) ::close(mic_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return mic_ >= 0 && system_ >= 0 && pid_ > 0; }

    // Starts the timeline at the next block; returns when that block goes out.
    Clock::time_point play(std::vector<float> mic, std::vector<float> system) {
        {
            std::lock_guard lock(mutex_);
            mic_track_ = std::move(mic);
            system_track_ = std::move(system);
            position_ = 0;
            started_ = false;
            playing_ = true;
        }
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return started_at_;
    }
    bool finished() {
        std::lock_guard lock(mutex_);
        return !playing_;
    }
    // When timeline sample `at` was written.
    Clock::time_point wall(std::size_t at) const {
        return started_at_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(at) / RATE));
    }

private:
    void loop() {
        std::vector<float> mic(BLOCK), system(BLOCK);
        auto next = Clock::now();
        while (!stop_) {
            std::fill(mic.begin(), mic.end(), 0.0f);
            std::fill(system.begin(), system.end(), 0.0f);
            {
                std::lock_guard lock(mutex_);
                if (playing_) {
                    if (position_ == 0) {
                        started_at_ = next;
                        started_ = true;
                    }
                    for (std::size_t i = 0; i < BLOCK; ++i) {
                        const std::size_t at = position_ + i;
                        if (at < mic_track_.size()) mic[i] = mic_track_[at];
                        if (at < system_track_.size()) system[i] = system_track_[at];
                    }
                    position_ += BLOCK;
                    if (position_ >= std::max(mic_track_.size(), system_track_.size())) playing_ = false;
                }
            }
            std::this_thread::sleep_until(next);
            (void)!::write(mic_, mic.data(), mic.size() * sizeof(float));
            (void)!::write(system_, system.data(), system.size() * sizeof(float));
            next += std::chrono::milliseconds(20);
        }
    }

    int mic_ = -1, system_ = -1;
    pid_t pid_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, started_{false};
    std::mutex mutex_;
    std::vector<float> mic_track_, system_track_;
    std::size_t position_ = 0;
    bool playing_ = false;
    Clock::time_point started_at_{};
};

struct Start {
    double started_s = -1, first_line_s = -1;
};

Start start_recording(qv::test::HeadlessProgram& program, qv::test::EventStream& events, std::size_t from,
                      Clock::time_point pressed) {
    Start s;
    const std::string answer = program.call("start_recording_with_devices_and_meeting",
                                            Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Bench"}}, 900);
    if (answer != "200 null") {
        std::fprintf(stderr, "start answered %s\n%s\n", answer.c_str(), program.log().c_str());
        std::exit(1);
    }
    if (!events.wait_for_event("transcript-update", std::chrono::minutes(10), from)) {
        std::fprintf(stderr, "no transcript line within ten minutes of the start\n");
        std::exit(1);
    }
    for (const auto& e : events.events()) {
        if (e.received < pressed) continue;
        if (e.name == "recording-started" && s.started_s < 0) s.started_s = seconds(e.received - pressed);
        if (e.name == "transcript-update" && s.first_line_s < 0) s.first_line_s = seconds(e.received - pressed);
    }
    return s;
}

void stop_recording(qv::test::HeadlessProgram& program, qv::test::EventStream& events) {
    const std::size_t at = events.events().size();
    const std::string save = (qv::test::make_temp_dir("saves") / "r.wav").string();
    if (program.call("stop_recording", Json{{"args", {{"save_path", save}}}}, 900) != "200 null" ||
        !events.wait_for_event("recording-stopped", std::chrono::minutes(5), at)) {
        std::fprintf(stderr, "the stop did not end the recording\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_DIR [minutes]\n", argv[0]);
        return 2;
    }
    const fs::path models = fs::absolute(argv[1]);
    const double minutes = argc > 2 ? std::stod(argv[2]) : 10;
    const fs::path diarizer = argc > 3 ? fs::absolute(argv[3]) : fs::path();
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const int cpus = CPU_COUNT(&set);
    (void)qv::test::test_home();  // HOME and the XDG folders of this run, for the program too
    if (!install(models)) {
        std::fprintf(stderr, "cannot install the models from %s\n", models.c_str());
        return 1;
    }
    if (!diarizer.empty() && !install_diarizer(diarizer)) {
        std::fprintf(stderr, "cannot install the diarizer models from %s\n", diarizer.c_str());
        return 1;
    }

    const fs::path fifo = qv::test::make_temp_dir("pulse") / "mic.fifo";
    std::string reason;
    auto daemon = qv::test::PulseDaemon::start(
        {qv::test::PulseDaemon::null_sink("desk", "Desk Output"),
         "load-module module-pipe-source source_name=fake_mic file=" + fifo.string() +
             " format=float32le rate=48000 channels=1 source_properties=device.description=FakeMic",
         "set-default-sink desk", "set-default-source fake_mic"},
        &reason);
    if (!daemon) {
        std::fprintf(stderr, "no PulseAudio daemon: %s\n", reason.c_str());
        return 1;
    }
    daemon->use_in_this_process();

    // The sentences at 48 kHz, and the timeline of turns.
    std::vector<std::vector<float>> speech;
    for (const auto& text : SENTENCES) {
        auto wav_path = qv::test::PulseDaemon::speech_wav(text, qv::test::make_temp_dir("speech"));
        auto wav = wav_path ? qv::test::read_wav(*wav_path) : std::nullopt;
        if (!wav) {
            std::fprintf(stderr, "espeak-ng gave no speech\n");
            return 1;
        }
        speech.push_back(qv::audio::transcription::resample_audio(wav->samples, wav->sample_rate, RATE));
    }
    std::vector<Turn> turns;
    std::vector<float> tracks[2];
    std::size_t at = 0;
    const auto total = static_cast<std::size_t>(minutes * 60 * RATE);
    for (std::size_t k = 0; at < total; ++k) {
        const auto& s = speech[k % speech.size()];
        const int side = static_cast<int>(k % 2);
        turns.push_back({side, at, at + s.size()});
        for (auto& t : tracks) t.resize(at + s.size() + static_cast<std::size_t>(PAUSE_S * RATE), 0.0f);
        std::copy(s.begin(), s.end(), tracks[side].begin() + static_cast<std::ptrdiff_t>(at));
        at += s.size() + static_cast<std::size_t>(PAUSE_S * RATE);
    }
    const double timeline_s = static_cast<double>(at) / RATE;
    double speech_s = 0;
    for (const auto& t : turns) speech_s += static_cast<double>(t.end - t.start) / RATE;

    Feeder feeder(fifo, daemon->server());
    if (!feeder.ok()) {
        std::fprintf(stderr, "cannot feed the daemon\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both streams running before the program

    qv::test::ProgramOptions options;
    options.env = {{"QUORVANTELIX_MIRELKAST", qv::test::in_build_text(MIRELKAST_BINARY)}};
    qv::test::HeadlessProgram program(options);
    if (program.port() == 0) {
        std::fprintf(stderr, "the program did not start\n%s\n", program.log().c_str());
        return 1;
    }
    const pid_t pid = program.program().pid();
    // Without the diarizer's models, system-audio lines would wait for a helper that cannot run.
    auto settings = program.result("get_translation_settings");
    settings["speaker_id_v2_enabled"] = !diarizer.empty();
    if (program.call("set_translation_settings", Json{{"settings", settings}}) != "200 null") {
        std::fprintf(stderr, "could not set speaker identification\n");
        return 1;
    }
    auto events = program.events();
    std::printf(
        "live transcription, parakeet v3 real size (random weights), speaker identification %s, %d CPUs, "
        "load average %s\n",
        diarizer.empty() ? "off" : "on (diarizer models of the published sizes, random weights)", cpus,
        qv::bench::load_average().c_str());

    // The first recording after the install: one sentence on each side from the press on. With
    // QV_BENCH_LIVE_FIRST=prepared the press waits until the launch's background preparation of the
    // model has ended, as a user's first meeting comes some time after onboarding; otherwise it comes
    // at once, before the optimised copy exists.
    const char* first_mode = std::getenv("QV_BENCH_LIVE_FIRST");
    if (first_mode && std::string(first_mode) == "prepared") {
        const auto launched = Clock::now();
        const bool prepared =
            program.program().wait_log("is prepared for this processor", std::chrono::minutes(10));
        std::printf("  the launch's background preparation of the model: %s after %.1f s\n",
                    prepared ? "done" : "NOT done", seconds(Clock::now() - launched));
    }
    {
        std::vector<float> mic = speech[0], system(speech[0].size() + static_cast<std::size_t>(PAUSE_S * RATE), 0);
        system.insert(system.end(), speech[1].begin(), speech[1].end());
        const std::size_t from = events->events().size();
        const auto pressed = Clock::now();
        std::thread f([&] { feeder.play(mic, system); });
        const Start s = start_recording(program, *events, from, pressed);
        f.join();
        while (!feeder.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop_recording(program, *events);
        std::printf(
            "  first recording after the install (%s): press -> recording-started %.2f s, -> first line "
            "%.2f s\n",
            first_mode && std::string(first_mode) == "prepared" ? "after the preparation" : "pressed at once",
            s.started_s, s.first_line_s);
        std::fflush(stdout);
    }

    // The long two-sided recording; its peak memory counts from here (the first start's optimisation of
    // the encoder peaks higher).
    const long run_hwm_kb = status_kb(pid, "VmHWM");
    {
        std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
        reset << "5";
    }
    const std::size_t from = events->events().size();
    const auto pressed = Clock::now();
    std::thread f([&] { feeder.play(tracks[0], tracks[1]); });
    const Start s = start_recording(program, *events, from, pressed);
    f.join();
    const double cpu_before = cpu_seconds(pid);
    std::printf("  long recording: press -> recording-started %.2f s, -> first line %.2f s\n", s.started_s,
                s.first_line_s);
    std::printf("  feeding %.1f min of conversation (%zu sentences, %.1f min of speech) in real time ...\n",
                timeline_s / 60, turns.size(), speech_s / 60);
    std::fflush(stdout);
    while (!feeder.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu_fed = cpu_seconds(pid) - cpu_before;
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the last lines
    const long hwm_kb = status_kb(pid, "VmHWM");

    // The lines of each side, in arrival order.
    std::map<std::string, std::vector<Clock::time_point>> by_source;
    for (const auto& e : events->events())
        if (e.name == "transcript-update" && e.received >= pressed)
            by_source[e.payload.value("source", std::string("?"))].push_back(e.received);
    std::printf("  lines by source:");
    for (const auto& [source, times] : by_source) std::printf(" \"%s\" %zu", source.c_str(), times.size());
    std::printf("\n");
    // The microphone's side is the source whose name says so; the other is the system audio's.
    std::vector<Clock::time_point> side_lines[2];
    for (auto& [source, times] : by_source) {
        std::string lower = source;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const int side = lower.find("mic") != std::string::npos ? 0 : 1;
        side_lines[side].insert(side_lines[side].end(), times.begin(), times.end());
    }
    for (auto& l : side_lines) std::sort(l.begin(), l.end());
    std::vector<double> lags[2];
    int missed[2] = {0, 0};
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const Turn& t = turns[i];
        const auto ended = feeder.wall(t.end);
        if (ended < pressed + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.first_line_s)))
            continue;  // spoken before the first line came: part of the start
        Clock::time_point until = ended + std::chrono::seconds(30);
        for (std::size_t j = i + 1; j < turns.size(); ++j)
            if (turns[j].side == t.side) {
                until = feeder.wall(turns[j].end);
                break;
            }
        const auto& lines = side_lines[t.side];
        const auto it = std::upper_bound(lines.begin(), lines.end(), ended);
        if (it == lines.end() || *it > until)
            ++missed[t.side];
        else
            lags[t.side].push_back(seconds(*it - ended));
    }
    const char* names[2] = {"microphone", "system audio"};
    for (int side = 0; side < 2; ++side)
        std::printf("  lag, %s: median %.2f s, 90th percentile %.2f s, largest %.2f s over %zu sentences; %d "
                    "without a line in time\n",
                    names[side], percentile(lags[side], 0.5), percentile(lags[side], 0.9),
                    percentile(lags[side], 1.0), lags[side].size(), missed[side]);
    const double rtf = cpu_fed / timeline_s;
    std::printf("  program CPU time while feeding: %.1f s over %.1f s of conversation = %.3f CPU-seconds per "
                "second\n",
                cpu_fed, timeline_s, rtf);
    std::printf("  program peak resident memory: %.0f MB over the whole run, %.0f MB during the long recording\n",
                static_cast<double>(run_hwm_kb) / 1024.0, static_cast<double>(hwm_kb) / 1024.0);
    std::printf("  load average at the end: %s\n", qv::bench::load_average().c_str());
    std::printf(
        "LIVE parakeet-v3%s %dcpu lag median %.2f s (microphone), %.2f s (system audio; 90th percentile "
        "%.2f s, largest %.2f s); CPU %.3f s per s; peak RSS %.0f MB; %.1f min fed\n",
        diarizer.empty() ? "" : " speaker-id", cpus, percentile(lags[0], 0.5), percentile(lags[1], 0.5),
        percentile(lags[1], 0.9), percentile(lags[1], 1.0), rtf, static_cast<double>(hwm_kb) / 1024.0,
        timeline_s / 60);
    std::fflush(stdout);
    stop_recording(program, *events);
    // The program's log (its latency marks among it), for a look at where the lag goes.
    if (const char* path = std::getenv("QV_BENCH_LIVE_LOG")) std::ofstream(path) << program.log();
    return 0;
}
