// Real-time factor of the helper on one core (the first one this process may use): 60 s of three
// voices streamed through the same loop the program runs, split into time inside ONNX Runtime and
// the helper's own time (framing, filter banks, powerset decoding, masks, clustering, line encoding
// and writing). Each figure is a ratio to the audio's duration. Two rows: the generated tone models,
// and random-weight graphs of the published models' sizes (the segmentation network's layers; a
// ResNet34 over 80-bin features), which show what a user's machine spends. Beside them, the filter
// bank's own cost per audio second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "Diarizer/Core/DiarizerModels.hpp"
#include "Diarizer/Extraction/FilterBank.hpp"
#include "Mirelkast.hpp"
#include "support/build_paths.hpp"

namespace {

using namespace mirelkast;

// A new voice every 7 s; each pauses for 40 ms every 300 ms, as speech does.
std::vector<float> threeVoices(double seconds) {
    const double tones[] = {300, 700, 1300};
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i % 4800 >= 4160) continue;
        const double hz = tones[(i / (7 * 16000)) % 3];
        samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    }
    return samples;
}

// The first core this process may use (so `taskset` picks it).
void pinToOneCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

void streamingRealTimeFactor(benchmark::State& state, const std::filesystem::path& dir) {
    pinToOneCore();
    MLModelConfiguration config;
    config.intraOpThreads = 1;
    const DiarizerModels models =
        DiarizerModels::load(dir / "pyannote_segmentation.onnx", dir / "wespeaker_v2.onnx", config);
    const double audioSeconds = 60;
    const auto samples = threeVoices(audioSeconds);
    std::string input(samples.size() * 4, '\0');
    std::memcpy(input.data(), samples.data(), input.size());
    const int devnull = ::open("/dev/null", O_WRONLY);
    const LineWriter output(devnull);

    double wall = 0, onnx = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const Options options;
        auto diarizer = options.makeDiarizer();
        diarizer->initialize(models);
        StreamingSession session(options, *diarizer, output, devnull, false);
        const double onnxBefore = MLModel::totalInferenceSeconds();
        const auto started = std::chrono::steady_clock::now();
        for (size_t at = 0; at < input.size(); at += 16384) {
            session.append(input.data() + at, std::min<size_t>(16384, input.size() - at));
        }
        session.finish();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        onnx += MLModel::totalInferenceSeconds() - onnxBefore;
        ++runs;
    }
    ::close(devnull);
    const double audio = audioSeconds * static_cast<double>(runs);
    state.counters["rtf_total"] = wall / audio;
    state.counters["rtf_onnxruntime"] = onnx / audio;
    state.counters["rtf_helper_own"] = (wall - onnx) / audio;
}

void BM_StreamingRealTimeFactor_StandIns(benchmark::State& state) {
    streamingRealTimeFactor(state, qv::test::in_build(MIRELKAST_TEST_MODELS_DIR));
}
BENCHMARK(BM_StreamingRealTimeFactor_StandIns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StreamingRealTimeFactor_PublishedSizes(benchmark::State& state) {
    streamingRealTimeFactor(state, qv::test::in_build(MIRELKAST_SIZED_MODELS_DIR));
}
BENCHMARK(BM_StreamingRealTimeFactor_PublishedSizes)->Unit(benchmark::kMillisecond)->Iterations(1);

// What one 10-second window costs at the published sizes, whatever the random weights decide: the
// segmentation of the window and one embedding of all its filter-bank frames (a chunk runs up to three,
// one per local speaker, and a new chunk starts every 5 s).
void BM_PublishedSizesOneWindow(benchmark::State& state) {
    pinToOneCore();
    MLModelConfiguration config;
    config.intraOpThreads = 1;
    const std::filesystem::path dir = qv::test::in_build(MIRELKAST_SIZED_MODELS_DIR);
    const DiarizerModels models =
        DiarizerModels::load(dir / "pyannote_segmentation.onnx", dir / "wespeaker_v2.onnx", config);
    auto samples = threeVoices(10);
    MLMultiArray audio({1, 1, 160000});
    std::copy(samples.begin(), samples.end(), audio.floats());
    const auto features = FilterBank::compute(samples.data(), samples.size());
    MLMultiArray feats({1, FilterBank::frameCount(samples.size()), FilterBank::melBins});
    std::copy(features.begin(), features.end(), feats.floats());
    double segmentation = 0, embedding = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        models.segmentationModel->prediction(MLDictionaryFeatureProvider({{"input_values", audio}}));
        segmentation += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        started = std::chrono::steady_clock::now();
        models.embeddingModel->prediction(MLDictionaryFeatureProvider({{"feats", feats}}));
        embedding += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++runs;
    }
    state.counters["segmentation_ms"] = 1000 * segmentation / static_cast<double>(runs);
    state.counters["embedding_ms"] = 1000 * embedding / static_cast<double>(runs);
    // Per audio second with a 5-second hop and three embeddings a chunk: the worst case.
    state.counters["rtf_worst_case"] = (segmentation + 3 * embedding) / static_cast<double>(runs) / 5.0;
}
BENCHMARK(BM_PublishedSizesOneWindow)->Unit(benchmark::kMillisecond)->Iterations(3);

// One 10-second window, as the diarizer computes it once per chunk.
void BM_FilterBankPerAudioSecond(benchmark::State& state) {
    pinToOneCore();
    const auto samples = threeVoices(10);
    double wall = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(FilterBank::compute(samples.data(), samples.size()));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++runs;
    }
    state.counters["ms_per_audio_second"] = 1000 * wall / (10.0 * static_cast<double>(runs));
}
BENCHMARK(BM_FilterBankPerAudioSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
