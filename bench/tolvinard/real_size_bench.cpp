// `tolvinard` against llama.cpp's own `llama-bench` on a random-weight model of a built-in model's
// published architecture (tools/make_llm_sized_model.py): the same file, the same CPUs and threads,
// the same prompt and generation lengths, in one run, printing the ratios of prompt processing and
// generation speed.
//
// `llama-bench` reports pp512 and tg128 (tokens/s). `tolvinard` is asked over its own protocol, as
// the program asks it, with a 512-token prompt and one generated token, with a 1-token prompt and
// one generated token, and with a 1-token prompt and 129 generated tokens (greedy): its prompt speed is
// 511 tokens over the difference of the first two round trips, its generation speed 128 tokens over
// the difference of the last two. Each figure is the median of the runs. The goal is at least 0.95
// for both. `tolvinard` lets its worker threads sleep between pieces of work (it runs beside live
// transcription); it is measured a second time with them spinning, as llama-bench's do, so the
// cost of that choice is seen. Also printed: the peak resident memory of each.
//
//   build/bench/tolvinard_real_size_bench MODEL.gguf LLAMA_BENCH [runs] [rounds]
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "greedy_request.hpp"
#include "support/build_paths.hpp"
#include "support/load_average.hpp"
#include "support/peak_rss.hpp"
#include "util/proc.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One thread per physical core this process may use, as `tolvinard` chooses (at most 8).
int physical_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<std::string> seen;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::string package, core;
        std::ifstream(dir + "physical_package_id") >> package;
        std::ifstream(dir + "core_id") >> core;
        const std::string key = package + "/" + (core.empty() ? std::to_string(cpu) : core);
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
    }
    return std::clamp(static_cast<int>(seen.size()), 1, 8);
}

std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " t" : "t") + std::to_string(1000 + i);
    return s;
}

struct Speed {
    double prompt = 0, generation = 0, rss_mb = 0;
};

// tolvinard's speeds on `model`; `wait_policy` empty: as the program starts it.
std::optional<Speed> measure_tolvinard(const std::string& model, int runs, const std::string& wait_policy) {
    qv::proc::Options options;
    options.argv = {qv::test::in_build_text(TOLVINARD_BINARY)};
    options.stdin_mode = qv::proc::Stdio::pipe;
    options.stderr_mode = qv::proc::Stdio::null;
    options.unset_env = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"};
    if (!wait_policy.empty()) options.set_env = {{"OMP_WAIT_POLICY", wait_policy}};
    auto started = qv::proc::Child::start(options);
    if (!started) return std::nullopt;
    qv::proc::Child server = std::move(*started);
    auto ask = [&](const std::string& prompt, int tokens) -> std::optional<double> {
        const nlohmann::json request = greedy_generate_request(prompt, tokens, 2048, model);
        const auto t0 = Clock::now();
        if (!server.write_stdin(request.dump() + "\n", 10s)) return std::nullopt;
        auto answer = server.read_line(3600s);
        if (answer.status != qv::proc::ReadStatus::line ||
            answer.text.find(R"("type":"response")") == std::string::npos) {
            std::fprintf(stderr, "tolvinard answered: %s\n", answer.text.c_str());
            return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const std::string long_prompt = words(511), short_prompt = "t1000";
    if (!ask(short_prompt, 1)) return std::nullopt;  // loads the model
    std::vector<double> pp, tg;
    for (int i = 0; i < runs; ++i) {
        auto a = ask(long_prompt, 1), b = ask(short_prompt, 1), c = ask(short_prompt, 129);
        if (!a || !b || !c) return std::nullopt;
        pp.push_back(511.0 / std::max(*a - *b, 1e-9));
        tg.push_back(128.0 / std::max(*c - *b, 1e-9));
    }
    Speed out{median(pp), median(tg), qv::bench::peak_rss_mb(server.pid())};
    (void)server.write_stdin("{\"type\":\"shutdown\"}\n", 10s);
    (void)server.wait_for(30s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL.gguf LLAMA_BENCH [runs] [rounds]\n", argv[0]);
        return 2;
    }
    const std::string model = std::filesystem::absolute(argv[1]).string();
    const std::string llama_bench = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const int rounds = std::max(argc > 4 ? std::atoi(argv[4]) : 1, 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's lines as they come, into a file too
    const int threads = physical_cores();
    std::printf("llm %s (%.0f MB, random weights), %d threads\n",
                std::filesystem::path(model).filename().c_str(),
                static_cast<double>(std::filesystem::file_size(model)) / 1e6, threads);

    // llama-bench and tolvinard take turns, round after round, so that a change in the machine's load
    // falls on both; the RATIO lines are the median of the rounds' ratios.
    std::vector<double> prompt_ratios, generation_ratios;
    // llama-bench's peak memory, read after the first round's run, when it is the only child waited
    // for: later rounds' figures would take in the tolvinard servers waited for since.
    double their_rss = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto bench = qv::proc::run({llama_bench, "-m", model, "-p", "512", "-n", "128", "-t",
                                    std::to_string(threads), "-r", std::to_string(runs), "-o", "json"},
                                   4h);  // a loaded machine takes many times as long
        if (!bench || !bench->status.success()) {
            std::fprintf(stderr, "llama-bench failed (%s): %s\n",
                         bench ? bench->status.describe().c_str() : "not started",
                         bench ? bench->err.c_str() : bench.error().c_str());
            return 1;
        }
        if (round == 1) {
            rusage u{};
            getrusage(RUSAGE_CHILDREN, &u);
            their_rss = static_cast<double>(u.ru_maxrss) / 1024.0;
        }
        double their_pp = 0, their_tg = 0;
        for (const auto& r : nlohmann::json::parse(bench->out)) {
            if (r.value("n_prompt", 0) > 0) their_pp = r.value("avg_ts", 0.0);
            if (r.value("n_gen", 0) > 0) their_tg = r.value("avg_ts", 0.0);
        }
        const auto ours = measure_tolvinard(model, runs, "");
        const auto spinning = measure_tolvinard(model, runs, "active");
        if (!ours || !spinning) return 1;
        if (rounds > 1)
            std::printf(" round %d (load average %s)\n", round, qv::bench::load_average().c_str());
        std::printf("  tolvinard   prompt %8.1f tokens/s, generation %6.1f tokens/s, peak RSS %.0f MB\n",
                    ours->prompt, ours->generation, ours->rss_mb);
        std::printf("  (spinning)  prompt %8.1f tokens/s, generation %6.1f tokens/s\n", spinning->prompt,
                    spinning->generation);
        std::printf("  llama-bench prompt %8.1f tokens/s, generation %6.1f tokens/s, peak RSS %.0f MB\n",
                    their_pp, their_tg, their_rss);
        prompt_ratios.push_back(ours->prompt / their_pp);
        generation_ratios.push_back(ours->generation / their_tg);
    }
    const std::string name = std::filesystem::path(model).stem().string();
    for (const auto& [what, r] :
         {std::pair{"prompt", median(prompt_ratios)}, std::pair{"generation", median(generation_ratios)}})
        std::printf("RATIO llm %s %dthreads tolvinard/llama-bench %s speed = %.3f (goal >= 0.95)%s\n",
                    name.c_str(), threads, what, r, r >= 0.95 ? "" : "  BELOW GOAL");
    return 0;
}
