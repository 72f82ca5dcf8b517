// The Parakeet engine against a bare ONNX Runtime session loop over the same three graphs: random-weight
// graphs of the published architecture (tools/make_parakeet_sized_models.py), the same audio, the same
// CPUs, in one run, printing the ratio.
//
// The engine transcribes an utterance as the program does (ParakeetModel::transcribe_samples: its
// session options, the feature graph, the encoder, the copies and transposition, the greedy TDT
// decoding with one decoder-joint run per step, the text). The bare loop creates the three sessions with
// the runtime's default options, feeds the tensors in place and decodes with the same rules
// (tdt_decode), so both make the same decoder calls. The bare loop runs twice: with the runtime's
// default pools, and with pools of as many threads as the processors the process may use. The default
// pools are sized by the machine's cores, and the runtime pins each of their threads but the caller's
// to one core of the whole machine, whatever processors the process was started on: held to processor
// 0 of 15, that loop runs on all 15 (faster than one processor can); held to processor 2, its caller
// shares processor 2 with three pinned threads. Its figure depends on which processors it is given and
// on what else runs on the rest of the machine, so the goal holds against the sized pools; the lines
// "threads:" show where each side's threads may run. Each side runs in a child process of its own, so
// its peak resident memory is its own; its figure is the median of the runs after one warm-up, and
// "first result" is the time from the start of loading to the first transcription's end.
// The goal is a ratio of at most 1.10 (the engine's features and decoding at most 10 % on top).
//
//   build/bench/parakeet_real_size_bench MODEL_DIR [seconds] [runs] [rounds]     (default: 10 5 1)
#include <onnxruntime_cxx_api.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ml/onnx_env.hpp"
#include "parakeet_engine/model.hpp"
#include "support/load_average.hpp"
#include "support/noise.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::parakeet_engine;
using Clock = std::chrono::steady_clock;

constexpr int RATE = 16000;
constexpr int HIDDEN = 1024;
constexpr int PRED = 640;

struct Outcome {
    double seconds = 0;  // median of the runs
    double load = 0;     // creating the sessions
    double first = 0;    // from the start of loading to the first result
    std::size_t tokens = 0;
    std::size_t calls = 0;   // decoder-joint runs (the bare loop counts them)
    char threads[240] = {};  // the process's threads by the processors each may run on
};

// "N threads: k on CPUS, ...": the runtime may pin its pool threads itself, whatever processors the
// process was started on.
void describe_threads(Outcome& o) {
    std::vector<std::pair<std::string, int>> sets;
    int total = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
            const std::string cpus = line.substr(line.find_first_not_of(" \t", 18));
            auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.first == cpus; });
            if (it == sets.end())
                sets.emplace_back(cpus, 1);
            else
                ++it->second;
            ++total;
        }
    }
    std::string text = std::to_string(total) + " threads:";
    for (std::size_t i = 0; i < sets.size(); ++i)
        text += (i ? ", " : " ") + std::to_string(sets[i].second) + " on " + sets[i].first;
    text.copy(o.threads, sizeof o.threads - 1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Noise at speech level: the random weights make of it what they make of anything.
std::vector<float> audio(int seconds) {
    return qv::bench::uniform_noise(static_cast<std::size_t>(seconds) * RATE, 2024, 0.1f);
}

Outcome run_engine(const fs::path& dir, const std::vector<float>& samples, int runs) {
    // The load as after the engine's preparation of a downloaded model: from its optimised copies.
    (void)qv::parakeet_engine::prepare_model_copies(dir, true);
    const auto t0 = Clock::now();
    auto model = ParakeetModel::create(dir, true);
    if (!model) {
        std::fprintf(stderr, "engine: %s\n", model.error().message().c_str());
        std::exit(1);
    }
    Outcome o;
    o.load = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        const auto s = Clock::now();
        auto r = (*model)->transcribe_samples(samples);
        const double d = std::chrono::duration<double>(Clock::now() - s).count();
        if (!r) {
            std::fprintf(stderr, "engine: %s\n", r.error().message().c_str());
            std::exit(1);
        }
        if (i > 0) times.push_back(d);
        if (i == 0) o.first = std::chrono::duration<double>(Clock::now() - t0).count();
        o.tokens = r->tokens.size();
    }
    o.seconds = median(times);
    describe_threads(o);
    return o;
}

class BareStepper final : public TdtStepper {
public:
    BareStepper(Ort::Session& decoder, const float* encoded, std::size_t frames)
        : decoder_(decoder), encoded_(encoded), frames_(frames) {}

    qv::expected<void, ParakeetError> step(std::size_t t, std::int32_t previous,
                                           std::vector<float>& logits) override {
        for (std::size_t h = 0; h < HIDDEN; ++h)
            frame_[h] = encoded_[h * frames_ + t];  // [1, 1024, T] column
        target_ = previous;
        const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 3> frame_shape{1, HIDDEN, 1}, state_shape{2, 1, PRED};
        const std::array<std::int64_t, 2> target_shape{1, 1};
        const std::array<std::int64_t, 1> len_shape{1};
        std::array<Ort::Value, 5> in{
            Ort::Value::CreateTensor<float>(mem, frame_.data(), frame_.size(), frame_shape.data(), 3),
            Ort::Value::CreateTensor<std::int32_t>(mem, &target_, 1, target_shape.data(), 2),
            Ort::Value::CreateTensor<std::int32_t>(mem, &one_, 1, len_shape.data(), 1),
            Ort::Value::CreateTensor<float>(mem, h_.data(), h_.size(), state_shape.data(), 3),
            Ort::Value::CreateTensor<float>(mem, c_.data(), c_.size(), state_shape.data(), 3)};
        static const char* in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                         "input_states_2"};
        static const char* out_names[] = {"outputs", "output_states_1", "output_states_2"};
        auto out = decoder_.Run(Ort::RunOptions{nullptr}, in_names, in.data(), 5, out_names, 3);
        ++calls;
        const auto n = out[0].GetTensorTypeAndShapeInfo().GetElementCount();
        const float* l = out[0].GetTensorData<float>();
        logits.assign(l, l + n);
        std::copy_n(out[1].GetTensorData<float>(), h_.size(), next_h_.begin());
        std::copy_n(out[2].GetTensorData<float>(), c_.size(), next_c_.begin());
        return {};
    }
    void keep_state() override {
        h_.swap(next_h_);
        c_.swap(next_c_);
    }
    std::size_t calls = 0;

private:
    Ort::Session& decoder_;
    const float* encoded_;
    std::size_t frames_;
    std::array<float, HIDDEN> frame_{};
    std::int32_t target_ = 0, one_ = 1;
    std::vector<float> h_ = std::vector<float>(2 * PRED), c_ = std::vector<float>(2 * PRED),
                       next_h_ = std::vector<float>(2 * PRED), next_c_ = std::vector<float>(2 * PRED);
};

// `threads` 0: the runtime's default pools (sized by the machine, not by the processors this process
// may use); otherwise pools of that many threads.
Outcome run_bare(const fs::path& dir, const std::vector<float>& samples, int runs, int threads) {
    std::ifstream vf(dir / "vocab.txt");
    std::stringstream text;
    text << vf.rdbuf();
    const auto vocab = parse_vocabulary(text.str());
    if (!vocab || !vocab->blank_idx) std::exit(1);
    const auto t0 = Clock::now();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    if (threads > 0) options.SetIntraOpNumThreads(threads);
    Ort::Env& env = qv::ml::ort_env();
    Ort::Session features(env, (dir / "nemo128.onnx").c_str(), options);
    Ort::Session encoder(env, (dir / "encoder-model.int8.onnx").c_str(), options);
    Ort::Session decoder(env, (dir / "decoder_joint-model.int8.onnx").c_str(), options);
    Outcome o;
    o.load = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        const auto s = Clock::now();
        std::vector<float> wave = samples;
        std::int64_t wave_len = static_cast<std::int64_t>(wave.size());
        const std::array<std::int64_t, 2> wave_shape{1, wave_len};
        const std::array<std::int64_t, 1> one{1};
        std::array<Ort::Value, 2> fin{
            Ort::Value::CreateTensor<float>(mem, wave.data(), wave.size(), wave_shape.data(), 2),
            Ort::Value::CreateTensor<std::int64_t>(mem, &wave_len, 1, one.data(), 1)};
        static const char* fin_names[] = {"waveforms", "waveforms_lens"};
        static const char* fout_names[] = {"features", "features_lens"};
        auto f = features.Run(Ort::RunOptions{nullptr}, fin_names, fin.data(), 2, fout_names, 2);
        static const char* ein_names[] = {"audio_signal", "length"};
        static const char* eout_names[] = {"outputs", "encoded_lengths"};
        auto e = encoder.Run(Ort::RunOptions{nullptr}, ein_names, f.data(), 2, eout_names, 2);
        const auto shape = e[0].GetTensorTypeAndShapeInfo().GetShape();  // [1, 1024, T]
        const auto frames = static_cast<std::size_t>(shape[2]);
        const auto len = static_cast<std::size_t>(*e[1].GetTensorData<std::int64_t>());
        BareStepper stepper(decoder, e[0].GetTensorData<float>(), frames);
        auto decoded = tdt_decode(std::min(len, frames), vocab->vocab_size, *vocab->blank_idx, stepper);
        const double d = std::chrono::duration<double>(Clock::now() - s).count();
        if (!decoded) std::exit(1);
        if (i > 0) times.push_back(d);
        if (i == 0) o.first = std::chrono::duration<double>(Clock::now() - t0).count();
        o.tokens = decoded->ids.size();
        o.calls = stepper.calls;
    }
    o.seconds = median(times);
    describe_threads(o);
    return o;
}

// Runs one side in a child process; its outcome comes back through a pipe, its peak memory from wait4.
// `bare_threads` < 0: the engine; otherwise the bare loop with pools of that many threads (0: default).
std::pair<Outcome, double> in_child(int bare_threads, const fs::path& dir, const std::vector<float>& samples,
                                    int runs) {
    const bool engine = bare_threads < 0;
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Outcome o =
            engine ? run_engine(dir, samples, runs) : run_bare(dir, samples, runs, bare_threads);
        if (write(fds[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Outcome o;
    const bool got = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
    close(fds[0]);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the %s side failed\n", engine ? "engine" : "bare runtime");
        std::exit(1);
    }
    return {o, static_cast<double>(u.ru_maxrss) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_DIR [seconds] [runs] [rounds]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const int rounds = std::max(argc > 4 ? std::atoi(argv[4]) : 1, 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's lines as they come, into a file too
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const int cpus = CPU_COUNT(&set);
    std::uintmax_t disk = 0;
    for (const auto& e : fs::directory_iterator(dir)) disk += e.is_regular_file() ? e.file_size() : 0;
    const auto samples = audio(seconds);
    std::printf("parakeet %s (%.0f MB on disk, random weights), %d s of audio, %d CPUs, %d runs, %d rounds\n",
                dir.filename().c_str(), static_cast<double>(disk) / 1e6, seconds, cpus, runs, rounds);
    // The three sides take turns, round after round, so that a change in the machine's load falls on
    // all of them; each line is one round, the RATIO lines the median of the rounds' ratios.
    std::vector<double> ratios, sized_ratios;
    const char* pools_env = std::getenv("QV_BENCH_DEFAULT_POOLS");
    const bool default_pools = !(pools_env && std::string(pools_env) == "0");
    for (int round = 1; round <= rounds; ++round) {
        const auto [ours, our_rss] = in_child(-1, dir, samples, runs);
        // The runtime's default pools pin threads on every processor of the machine: a run beside
        // other measurements can leave that side out (QV_BENCH_DEFAULT_POOLS=0).
        const auto [bare, bare_rss] =
            default_pools ? in_child(0, dir, samples, runs) : std::pair{Outcome{}, 0.0};
        const auto [sized, sized_rss] = in_child(cpus, dir, samples, runs);
        if (rounds > 1)
            std::printf(" round %d (load average %s)\n", round, qv::bench::load_average().c_str());
        std::printf(
            "  engine   %7.3f s (RTF %.3f), load %.2f s, first result %.2f s, peak RSS %.0f MB, %zu tokens\n",
            ours.seconds, ours.seconds / seconds, ours.load, ours.first, our_rss, ours.tokens);
        if (default_pools)
            std::printf(
                "  bare ORT %7.3f s (RTF %.3f), load %.2f s, first result %.2f s, peak RSS %.0f MB, "
                "%zu tokens, %zu decoder calls\n",
                bare.seconds, bare.seconds / seconds, bare.load, bare.first, bare_rss, bare.tokens,
                bare.calls);
        std::printf(
            "  bare ORT, pools of %d threads %7.3f s (RTF %.3f), load %.2f s, first result %.2f s, "
            "peak RSS %.0f MB\n",
            cpus, sized.seconds, sized.seconds / seconds, sized.load, sized.first, sized_rss);
        if (round == 1)
            std::printf("  threads: engine %s;%s%s%s bare ORT, pools of %d %s\n", ours.threads,
                        default_pools ? " bare ORT " : "", default_pools ? bare.threads : "",
                        default_pools ? ";" : "", cpus, sized.threads);
        if (ours.tokens != (default_pools ? bare : sized).tokens)
            std::printf("  (the two decodings differ in length)\n");
        if (default_pools) ratios.push_back(ours.seconds / bare.seconds);
        sized_ratios.push_back(ours.seconds / sized.seconds);
    }
    if (default_pools)
        std::printf(
            "RATIO parakeet %s %dcpu engine/bare-onnxruntime time = %.3f (its default pools are pinned "
            "across the whole machine)\n",
            dir.filename().c_str(), cpus, median(ratios));
    const double sized_ratio = median(sized_ratios);
    std::printf("RATIO parakeet %s %dcpu engine/bare-onnxruntime-sized-pools time = %.3f (goal <= 1.10)%s\n",
                dir.filename().c_str(), cpus, sized_ratio, sized_ratio <= 1.10 ? "" : "  ABOVE GOAL");
    return 0;
}
