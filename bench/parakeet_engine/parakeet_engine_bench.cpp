// The engine's own cost around ONNX Runtime, per second of audio: the graphs do almost no work (they
// reshape and score with one subtraction), so what is measured is tensor building, copies, the
// transposition and the greedy decoding loop with one decoder-joint run per 80 ms frame.
// "audio_x" is seconds of audio handled per second of wall time; its inverse is the fraction of
// the audio's duration the step takes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "parakeet_engine/model.hpp"
#include "support/build_paths.hpp"
#include "support/noise.hpp"

namespace {

using qv::parakeet_engine::ParakeetModel;

constexpr int SAMPLE_RATE = 16000;
constexpr int SAMPLES_PER_FRAME = 1280;  // 8 feature hops of 160 samples
constexpr int BLANK = 8192;

ParakeetModel& model() {
    static auto m = [] {
        (void)qv::parakeet_engine::prepare_model_copies(qv::test::in_build(QV_PARAKEET_BENCH_MODELS), true);
        auto r = ParakeetModel::create(qv::test::in_build(QV_PARAKEET_BENCH_MODELS), true);
        if (!r) std::abort();
        return std::move(*r);
    }();
    return *m;
}

// One token on every encoder frame, each advancing one frame: the decoder runs once per frame.
std::vector<float> speech(int seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE), 0.0f);
    for (std::size_t j = 0; (j + 1) * SAMPLES_PER_FRAME <= s.size(); ++j) {
        s[j * SAMPLES_PER_FRAME] = static_cast<float>(j % BLANK);
        s[j * SAMPLES_PER_FRAME + 1] = 1.0f;
    }
    return s;
}

void per_audio_second(benchmark::State& state, int seconds) {
    state.counters["audio_x"] =
        benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FeatureExtraction(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto audio = speech(seconds);
    const std::int64_t lens[] = {static_cast<std::int64_t>(audio.size())};
    for (auto _ : state) {
        auto f = model().preprocess(audio, 1, lens);
        benchmark::DoNotOptimize(f);
    }
    per_audio_second(state, seconds);
}

void BM_FeaturesAndEncoder(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto audio = speech(seconds);
    const std::int64_t lens[] = {static_cast<std::int64_t>(audio.size())};
    for (auto _ : state) {
        auto f = model().preprocess(audio, 1, lens);
        auto e = model().encode(f->first, f->second);
        benchmark::DoNotOptimize(e);
    }
    per_audio_second(state, seconds);
}

// The whole utterance: features, encoder, decoding loop and text assembly.
void BM_TranscribeSamples(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto audio = speech(seconds);
    for (auto _ : state) {
        auto r = model().transcribe_samples(audio);
        if (!r || r->tokens.size() != static_cast<std::size_t>(seconds * SAMPLE_RATE / SAMPLES_PER_FRAME))
            state.SkipWithError("unexpected decoding");
        benchmark::DoNotOptimize(r);
    }
    per_audio_second(state, seconds);
}

// The tests' stand-in on what it hears in a test (noise as loud as speech): "audio_x" must stay far
// above 10 on a loaded 2-core machine, and "words_per_s" at a few, as a real model's would.
void BM_StandInOnAnyAudio(benchmark::State& state) {
    static auto stand_in = [] {
        auto r = ParakeetModel::create(qv::test::in_build(QV_PARAKEET_STAND_IN), true);
        if (!r) std::abort();
        return std::move(*r);
    }();
    const int seconds = static_cast<int>(state.range(0));
    const std::vector<float> audio =
        qv::bench::uniform_noise(static_cast<std::size_t>(seconds * SAMPLE_RATE));
    std::size_t words = 0;
    for (auto _ : state) {
        auto r = stand_in->transcribe_samples(audio);
        if (!r || r->tokens.empty()) state.SkipWithError("the stand-in said nothing");
        if (r) words = r->tokens.size();
        benchmark::DoNotOptimize(r);
    }
    per_audio_second(state, seconds);
    state.counters["words_per_s"] = static_cast<double>(words) / seconds;
}

BENCHMARK(BM_StandInOnAnyAudio)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureExtraction)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeaturesAndEncoder)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscribeSamples)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
