// Real-time factor of the helper on one core over the generated tone models: 60 s of three voices
// streamed through the same loop the program runs, split into time inside ONNX Runtime and the
// helper's own time (framing, powerset decoding, masks, clustering, line encoding and writing).
// Each figure is a ratio to the audio's duration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "Diarizer/Core/DiarizerModels.hpp"
#include "Mirelkast.hpp"

namespace {

using namespace mirelkast;

std::string threeVoices(double seconds) {
    const double tones[] = {300, 700, 1300};
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double hz = tones[(i / (7 * 16000)) % 3];  // a new voice every 7 s
        samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    }
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

void BM_StreamingRealTimeFactor(benchmark::State& state) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);

    const std::filesystem::path dir = MIRELKAST_TEST_MODELS_DIR;
    MLModelConfiguration config;
    config.intraOpThreads = 1;
    const DiarizerModels models =
        DiarizerModels::load(dir / "pyannote_segmentation.mlmodelc", dir / "wespeaker_v2.mlmodelc", config);
    const double audioSeconds = 60;
    const std::string input = threeVoices(audioSeconds);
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
BENCHMARK(BM_StreamingRealTimeFactor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
