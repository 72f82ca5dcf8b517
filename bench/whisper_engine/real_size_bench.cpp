// The Whisper engine against whisper.cpp's own `whisper-cli` on a random-weight model of a catalogue
// model's published architecture: the same file, the same 30 s of speech (the library package's
// sample, repeated), the same decoding settings and threads, in one run, printing the ratio.
//
// The engine is given the hardware profile it would see on a machine with the CPUs this process may
// use (run it under `taskset`), and decodes as the program does. Its calls into the library go through
// a backend that records the parameters they carry, and `whisper-cli` is given exactly those: the
// threads, beam, best-of (the library's default for beam search, which the engine keeps), temperature
// and fallback step, thresholds, segment length, context and flash attention. Both read the same
// samples: the engine gets the 16-bit values of the file the tool reads, as the tool converts them.
// The engine's figure is the wall time of one transcription call (model already loaded); the library
// tool's is its own "total time" less its "load time". The two alternate, after one warm-up each; the
// ratio is the median of the runs' ratios (on a loaded machine the runs vary by far more than the
// difference sought). Also printed: each side's median time, its real-time factor (decoding time over
// 30 s) and peak resident memory. The goal is a ratio of at most 1.05.
//
//   build/bench/whisper_real_size_bench MODEL_FILE CATALOGUE_NAME WHISPER_CLI [runs]
#include <fmt/format.h>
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
#include "util/openmp_spin.hpp"
#include "util/proc.hpp"
#include "whisper_engine/backend.hpp"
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

std::int16_t to_pcm16(float s) { return static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f); }

// The samples as the library's tool reads them back from the 16-bit file.
std::vector<float> as_read_from_file(const std::vector<float>& samples) {
    std::vector<float> out;
    out.reserve(samples.size());
    for (float s : samples) out.push_back(static_cast<float>(to_pcm16(s)) / 32768.0f);
    return out;
}

// The real library, remembering the parameters of the last load and decoding.
class RecordingBackend final : public WhisperBackend {
public:
    qv::expected<std::shared_ptr<Context>, std::string> init_from_file(
        const std::string& path, const whisper_context_params& params) override {
        context_params = params;
        return real_->init_from_file(path, params);
    }
    qv::expected<SegmentTexts, std::string> full_with_state(Context& context, const whisper_full_params& params,
                                                            std::span<const float> samples) override {
        full_params = params;
        // The engine's texts live only through its call.
        language = params.language ? params.language : "";
        full_params.language = nullptr;
        full_params.initial_prompt = params.initial_prompt ? "" : nullptr;
        return real_->full_with_state(context, params, samples);
    }
    whisper_context_params context_params{};
    whisper_full_params full_params{};
    std::string language;

private:
    std::shared_ptr<WhisperBackend> real_ = whisper_cpp_backend();
};

std::string num(float v) { return fmt::format("{}", v); }

// whisper-cli's arguments for the decoding the engine asked of the library. The tool has no switch for
// some of them; those must hold the values the tool itself uses, else the comparison is void.
std::vector<std::string> cli_arguments(const std::string& cli, const fs::path& model, const fs::path& wav,
                                       const RecordingBackend& engine) {
    const whisper_context_params& c = engine.context_params;
    const whisper_full_params& p = engine.full_params;
    const bool matches_tool = p.strategy == WHISPER_SAMPLING_BEAM_SEARCH && p.beam_search.beam_size > 1 &&
                              p.no_timestamps && p.token_timestamps && p.max_len > 0 && !p.single_segment &&
                              p.initial_prompt == nullptr && p.audio_ctx == 0 && !p.translate &&
                              !engine.language.empty() && p.suppress_blank && p.suppress_nst && !p.split_on_word &&
                              p.max_initial_ts == 1.0f && !p.vad;
    if (!matches_tool) {
        std::fprintf(stderr, "the engine's decoding uses settings whisper-cli cannot be given\n");
        std::exit(1);
    }
    return {cli,
            "-m", model.string(),
            "-f", wav.string(),
            "-l", engine.language,
            "-t", std::to_string(p.n_threads),
            "-bs", std::to_string(p.beam_search.beam_size),
            "-bo", std::to_string(p.greedy.best_of),
            "-tp", num(p.temperature),
            "-tpi", num(p.temperature_inc),
            "-nth", num(p.no_speech_thold),
            "-et", num(p.entropy_thold),
            "-lpt", num(p.logprob_thold),
            "-ml", std::to_string(p.max_len),
            // no_context: no text of earlier windows as prompt, which is what a context of 0 tokens does.
            "-mc", p.no_context ? "0" : std::to_string(p.n_max_text_ctx),
            "-nt",
            "-sns",
            c.flash_attn ? "-fa" : "-nfa"};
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
        const std::int16_t v = to_pcm16(s);
        f.write(reinterpret_cast<const char*>(&v), 2);
    }
}

std::string trimmed(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

double peak_rss_mb(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    // The library waits as it does in the program (and, here, in `whisper-cli` too).
    qv::restart_with_short_openmp_spin(argv, qv::SPEECH_OPENMP_SPIN_COUNT);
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
    auto backend = std::make_shared<RecordingBackend>();
    auto created = WhisperEngine::new_with_models_dir(dir, {backend, hardware, {}});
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
    const std::vector<float> samples = as_read_from_file(audio);
    auto decode = [&]() -> double {
        const auto t0 = Clock::now();
        auto r = engine->transcribe_audio_with_confidence(samples, "en");
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r) {
            std::fprintf(stderr, "engine: %s\n", r.error().c_str());
            std::exit(1);
        }
        return took;
    };
    decode();  // warm-up; it also shows the parameters the engine passes
    const whisper_full_params& p = backend->full_params;
    const std::vector<std::string> cli_args =
        cli_arguments(cli, model, dir / "speech.wav", *backend);
    std::printf(
        "whisper %s (%.0f MB, random weights), 30 s of speech, %d CPUs: %d threads, beam %d, best-of %d, "
        "temperature %.1f (+%.1f on fallback), flash attention %s\n",
        name.c_str(), static_cast<double>(fs::file_size(model)) / 1e6, cpus, p.n_threads,
        p.beam_search.beam_size, p.greedy.best_of, p.temperature, p.temperature_inc,
        backend->context_params.flash_attn ? "on" : "off");
    std::string command;
    for (std::size_t i = 1; i < cli_args.size(); ++i) command += " " + cli_args[i];
    std::printf("  whisper-cli%s\n", command.c_str());

    static const std::regex load_re(R"(load time\s*=\s*([0-9.]+) ms)"),
        total_re(R"(total time\s*=\s*([0-9.]+) ms)");
    auto tool = [&](std::string* text) -> double {
        auto run = qv::proc::run(cli_args, 1800s);
        std::smatch load, total;
        if (!run || !run->status.success() || !std::regex_search(run->err, load, load_re) ||
            !std::regex_search(run->err, total, total_re)) {
            std::fprintf(stderr, "whisper-cli failed: %s\n", run ? run->err.c_str() : run.error().c_str());
            std::exit(1);
        }
        if (text) *text = run->out;
        return (std::stod(total[1]) - std::stod(load[1])) / 1000.0;
    };
    std::string their_text;
    tool(nullptr);  // warm-up
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(decode());
        theirs.push_back(tool(&their_text));
        ratios.push_back(ours.back() / theirs.back());
    }
    auto our_text = engine->transcribe_audio_with_confidence(samples, "en");
    const double a = median(ours), b = median(theirs), ratio = median(ratios);
    std::printf("  engine      %7.2f s per 30 s (RTF %.3f), peak RSS %.0f MB, said: %.60s\n", a, a / SECONDS,
                peak_rss_mb(RUSAGE_SELF), our_text ? our_text->text.c_str() : "");
    std::printf("  whisper-cli %7.2f s per 30 s (RTF %.3f), peak RSS %.0f MB, said: %.60s\n", b, b / SECONDS,
                peak_rss_mb(RUSAGE_CHILDREN), trimmed(their_text).c_str());
    std::printf("  runs' ratios:");
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("\n");
    std::printf("RATIO whisper %s %dcpu engine/whisper-cli time = %.3f (goal <= 1.05)%s\n", name.c_str(), cpus,
                ratio, ratio <= 1.05 ? "" : "  ABOVE GOAL");
    fs::remove_all(dir);
    return 0;
}
