// What the Whisper engine adds to a decoding: building the parameters (with the vocabulary prompt
// through its cache), reading the segments, the confidence and cleaning 200 words, with a backend
// that answers at once; against one real whisper.cpp decoding of the same 30 s of speech with the
// generated random-weight model (two threads). Both go through transcribe_audio_with_confidence,
// each iteration handing the engine its own copy of the samples, as callers do.
// Printed at the end: the engine's own cost as a fraction of the library call and of 30 s.
// BM_StandInOnAnyAudio: the tests' stand-in on 3 s of what a test plays (speech, or noise as loud):
// "audio_x" must stay well above 10 on a loaded 2-core machine and "words_per_s" at a few, as a real
// model's would.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/build_paths.hpp"
#include "support/noise.hpp"
#include "support/ratio_reporter.hpp"
#include "support/whisper_inputs.hpp"
#include "util/openmp_spin.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::whisper_engine;

constexpr double SECONDS = 30.0;

// 30 s of 16 kHz mono: the 11 s of speech, repeated.
std::vector<float> speech() {
    const std::vector<float> one = qv::bench::wav_samples(qv::test::in_build(QV_WHISPER_BENCH_SPEECH));
    std::vector<float> out;
    while (out.size() < static_cast<std::size_t>(SECONDS * 16000))
        out.push_back(one[out.size() % one.size()]);
    return out;
}

// Four segments, 200 words in all, with the repetitions the cleaning removes.
class InstantBackend final : public WhisperBackend {
public:
    InstantBackend() {
        for (int s = 0; s < 4; ++s) {
            std::string text;
            for (int w = 0; w < 50; ++w)
                text += (w % 7 == 3 ? " again again" : " word") + std::to_string(w % 40);
            segments_.push_back(text);
        }
    }
    qv::expected<std::shared_ptr<Context>, std::string> init_from_file(
        const std::string&, const whisper_context_params&) override {
        return std::make_shared<Context>();
    }
    qv::expected<SegmentTexts, std::string> full_with_state(Context&, const whisper_full_params& params,
                                                            std::span<const float> samples) override {
        benchmark::DoNotOptimize(params.initial_prompt);
        benchmark::DoNotOptimize(samples.data());
        return segments_;
    }

private:
    SegmentTexts segments_;
};

fs::path models_folder() {
    static const fs::path dir =
        qv::bench::tiny_q5_1_models_folder("qv-whisper-bench", qv::test::in_build(QV_WHISPER_BENCH_MODEL));
    return dir;
}

std::shared_ptr<WhisperEngine> loaded_engine(std::shared_ptr<WhisperBackend> backend) {
    auto engine = WhisperEngine::new_with_models_dir(
        models_folder(), {std::move(backend), HardwareProfile::from_inputs(2, nullptr), {}});
    if (!engine) std::abort();
    (*engine)->discover_models();
    if (!(*engine)->load_model("tiny-q5_1")) std::abort();
    return *engine;
}

void BM_EngineOwnCost(benchmark::State& state) {
    static auto engine = loaded_engine(std::make_shared<InstantBackend>());
    set_vocabulary_hint("Quorvantelix, Mirelkast, budget review, Thursday afternoon");
    const auto audio = speech();
    for (auto _ : state) {
        auto r = engine->transcribe_audio_with_confidence(audio, "en");
        benchmark::DoNotOptimize(r);
    }
}

void BM_LibraryDecoding(benchmark::State& state) {
    static auto engine = loaded_engine(nullptr);
    const auto audio = speech();
    for (auto _ : state) {
        auto r = engine->transcribe_audio_with_confidence(audio, "en");
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}

// Arg 0: the first 3 s of the speech; arg 1: 3 s of uniform noise.
void BM_StandInOnAnyAudio(benchmark::State& state) {
    static auto engine = loaded_engine(nullptr);
    constexpr int seconds = 3;
    std::vector<float> audio = speech();
    audio.resize(seconds * 16000);
    if (state.range(0) == 1) audio = qv::bench::uniform_noise(audio.size());
    std::size_t words = 0;
    for (auto _ : state) {
        auto r = engine->transcribe_audio_with_confidence(audio, "en");
        if (!r || r->text.empty()) state.SkipWithError("the stand-in said nothing");
        if (r) {
            words = 0;
            bool in_word = false;
            for (const char c : r->text) {
                const bool letter = c != ' ';
                words += letter && !in_word;
                in_word = letter;
            }
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["audio_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["words_per_s"] = static_cast<double>(words) / seconds;
}

BENCHMARK(BM_EngineOwnCost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandInOnAnyAudio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LibraryDecoding)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The library waits as it does in the program.
    qv::restart_with_short_openmp_spin(argv, qv::SPEECH_OPENMP_SPIN_COUNT);
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.per_iteration;
    auto own = t.find("BM_EngineOwnCost"), lib = t.find("BM_LibraryDecoding/iterations:3");
    if (own != t.end() && lib != t.end() && lib->second > 0) {
        const double own_s = own->second * 1e-6, lib_s = lib->second * 1e-3;
        std::printf(
            "engine's own cost per call: %.1f us = %.5f of one library decoding (%.0f ms), %.7f of 30 s\n",
            own->second, own_s / lib_s, lib->second, own_s / SECONDS);
    }
    benchmark::Shutdown();
    return 0;
}
