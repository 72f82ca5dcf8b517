// The Whisper engine against whisper.cpp's own `whisper-cli` on a random-weight model of a catalogue
// model's published architecture: the same file, the same 30 s of speech (the library package's
// sample, repeated), the same decoding settings and threads, in one run, printing the ratio.
//
// The engine is given the hardware profile it would see on a machine with the CPUs this process may
// use (run it under `taskset`), and decodes as the program does; `whisper-cli` gets the threads, beam,
// best-of, temperature, thresholds and flash attention the engine chose. The engine's figure is the
// wall time of one transcription call (model already loaded); the library tool's is its own "total
// time" less its "load time". Each is the median of the runs. Also printed: the real-time factor
// (decoding time over 30 s) and the peak resident memory of each. The goal is a ratio of at most 1.05.
//
//   build/bench/whisper_real_size_bench MODEL_FILE CATALOGUE_NAME WHISPER_CLI [runs]
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "audio/devices/hardware_profile.hpp"
#include "support/build_paths.hpp"
#include "support/whisper_inputs.hpp"
#include "util/proc.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::whisper_engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double SECONDS = 30.0;
constexpr int RATE = 16000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

std::vector<float> speech() {
    const std::vector<float> one = qv::bench::wav_samples(qv::test::in_build(QV_WHISPER_BENCH_SPEECH));
    std::vector<float> out;
    while (out.size() < static_cast<std::size_t>(SECONDS * RATE)) out.push_back(one[out.size() % one.size()]);
    return out;
}

void write_wav(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(RATE);
    u32(RATE * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    for (float s : samples) {
        const auto v = static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        f.write(reinterpret_cast<const char*>(&v), 2);
    }
}

double peak_rss_mb(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODEL_FILE CATALOGUE_NAME WHISPER_CLI [runs]\n", argv[0]);
        return 2;
    }
    const fs::path model = fs::absolute(argv[1]);
    const std::string name = argv[2];
    const std::string cli = argv[3];
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    const int cpus = allowed_cpus();

    const fs::path dir = fs::temp_directory_path() / ("qv-whisper-real-size-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string file_name;
    for (const auto& e : whisper_catalogue())
        if (e.name == name) file_name = e.file_name;
    if (file_name.empty()) {
        std::fprintf(stderr, "%s is not in the catalogue\n", name.c_str());
        return 2;
    }
    fs::create_symlink(model, dir / file_name);
    const auto audio = speech();
    write_wav(dir / "speech.wav", audio);

    const auto hardware = qv::audio::devices::HardwareProfile::from_inputs(static_cast<unsigned>(cpus), "23");
    const DecodingProfile profile = decoding_profile(hardware);
    const bool flash = hardware.performance_tier == qv::audio::devices::PerformanceTier::High ||
                       hardware.performance_tier == qv::audio::devices::PerformanceTier::Ultra;
    auto created = WhisperEngine::new_with_models_dir(dir, {nullptr, hardware, {}});
    if (!created) {
        std::fprintf(stderr, "engine: %s\n", created.error().c_str());
        return 1;
    }
    auto engine = *created;
    engine->discover_models();
    if (auto loaded = engine->load_model(name); !loaded) {
        std::fprintf(stderr, "engine could not load %s: %s\n", name.c_str(), loaded.error().c_str());
        return 1;
    }
    const int threads = profile.threads.value_or(4);
    std::printf(
        "whisper %s (%.0f MB, random weights), 30 s of speech, %d CPUs: %d threads, beam %d, "
        "temperature %.1f, flash attention %s\n",
        name.c_str(), static_cast<double>(fs::file_size(model)) / 1e6, cpus, threads, profile.beam_size,
        profile.temperature, flash ? "on" : "off");

    const std::vector<std::string> cli_args = {cli,
                                               "-m",
                                               model.string(),
                                               "-f",
                                               (dir / "speech.wav").string(),
                                               "-l",
                                               "en",
                                               "-t",
                                               std::to_string(threads),
                                               "-bs",
                                               std::to_string(profile.beam_size),
                                               "-bo",
                                               "5",
                                               "-tp",
                                               std::to_string(profile.temperature),
                                               "-nth",
                                               "0.55",
                                               "-et",
                                               "2.4",
                                               "-lpt",
                                               "-1.0",
                                               "-ml",
                                               "200",
                                               "-sns",
                                               "-mc",
                                               "0",
                                               "-nt",
                                               flash ? "-fa" : "-nfa"};
    static const std::regex load_re(R"(load time\s*=\s*([0-9.]+) ms)"),
        total_re(R"(total time\s*=\s*([0-9.]+) ms)");
    std::vector<double> ours, theirs;
    std::string our_text, their_text;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        auto r = engine->transcribe_audio_with_confidence(audio, "en");
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!r) {
            std::fprintf(stderr, "engine: %s\n", r.error().c_str());
            return 1;
        }
        our_text = r->text;
        auto run = qv::proc::run(cli_args, 1800s);
        std::smatch load, total;
        if (!run || !run->status.success() || !std::regex_search(run->err, load, load_re) ||
            !std::regex_search(run->err, total, total_re)) {
            std::fprintf(stderr, "whisper-cli failed: %s\n", run ? run->err.c_str() : run.error().c_str());
            return 1;
        }
        theirs.push_back((std::stod(total[1]) - std::stod(load[1])) / 1000.0);
        their_text = run->out;
    }
    const double a = median(ours), b = median(theirs);
    std::printf("  engine      %7.2f s per 30 s (RTF %.3f), peak RSS %.0f MB, said: %.60s\n", a, a / SECONDS,
                peak_rss_mb(RUSAGE_SELF), our_text.c_str());
    std::printf("  whisper-cli %7.2f s per 30 s (RTF %.3f), peak RSS %.0f MB\n", b, b / SECONDS,
                peak_rss_mb(RUSAGE_CHILDREN));
    const double ratio = b > 0 ? a / b : 0;
    std::printf("RATIO whisper %s %dcpu engine/whisper-cli time = %.3f (goal <= 1.05)%s\n", name.c_str(),
                cpus, ratio, ratio <= 1.05 ? "" : "  ABOVE GOAL");
    fs::remove_all(dir);
    return 0;
}
