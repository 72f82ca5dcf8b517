// One hour of spoken audio imported as a meeting, end to end and on this machine's threads: the
// MP3 decode, the conversion to 16 kHz mono, the real Silero VAD, recognition of every segment on
// the synthetic Parakeet models with the real model's tensor sizes (their graphs do almost no
// work, so recognition here is the engine's own cost around ONNX Runtime), the database rows and
// the meeting files. "fraction_of_duration" is the wall time over the file's duration.
//
// The file is made once per run: an espeak-ng sentence and 2.5 s of silence, repeated to an hour,
// encoded as 44.1 kHz mono MP3 by ffmpeg.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/import/import.hpp"
#include "audio/transcription/builtin_engines.hpp"
#include "database/manager.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "support/scratch_main.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::audio;

constexpr const char* MODEL = "bench-parakeet";

fs::path work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("qv-import-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The one-hour MP3, or empty when a tool failed.
fs::path hour_of_speech() {
    static const fs::path file = []() -> fs::path {
        const fs::path d = work_dir();
        const std::string s = (d / "sentence.wav").string(), g = (d / "gap.wav").string(),
                          u = (d / "unit.wav").string(), out = (d / "hour.mp3").string();
        if (!sh("espeak-ng -w '" + s +
                "' 'The quarterly budget review moves to Thursday afternoon in room four'"))
            return {};
        if (!sh("sox -n -r 22050 -c 1 -b 16 '" + g + "' trim 0 2.5")) return {};
        if (!sh("sox '" + s + "' '" + g + "' '" + u + "'")) return {};
        // Repeat the unit for an hour, straight into the encoder.
        if (!sh("ffmpeg -nostdin -y -stream_loop -1 -i '" + u +
                "' -t 3600 -ar 44100 -ac 1 -c:a libmp3lame -b:a 64k '" + out + "'"))
            return {};
        return out;
    }();
    return file;
}

class Slots final {
public:
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet;
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<transcription::WhisperRecognizer> whisper_engine() { return nullptr; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet_engine() { return parakeet; }
};

std::shared_ptr<transcription::ParakeetRecognizer> bench_engine() {
    const fs::path models = work_dir() / "models";
    const fs::path folder = models / "parakeet" / MODEL;
    fs::create_directories(folder);
    qv::parakeet_engine::ParakeetModelSpec spec{MODEL,
                                                "Bench",
                                                "Synthetic model",
                                                0,
                                                qv::parakeet_engine::QuantizationType::Int8,
                                                "http://127.0.0.1:1/none",
                                                {}};
    for (const char* f :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
        fs::copy_file(fs::path(QV_PARAKEET_BENCH_MODELS) / f, folder / f,
                      fs::copy_options::overwrite_existing);
        spec.files.push_back({f, fs::file_size(folder / f)});
    }
    qv::parakeet_engine::ParakeetEngine::Options options;
    options.catalogue = {spec};
    auto engine = qv::parakeet_engine::ParakeetEngine::new_with_models_dir(models, options);
    if (!engine) return nullptr;
    return std::make_shared<qv::parakeet_engine::ParakeetRecognizerAdapter>(*engine);
}

void BM_ImportOneHourMp3(benchmark::State& state) {
    const fs::path file = hour_of_speech();
    if (file.empty()) {
        state.SkipWithError("could not make the one-hour file (espeak-ng, sox, ffmpeg)");
        return;
    }
    auto manager = qv::database::DatabaseManager::create(work_dir() / "db.sqlite", work_dir() / "legacy.db");
    if (!manager) {
        state.SkipWithError(manager.error().to_string().c_str());
        return;
    }
    auto services = std::make_shared<import::ImportServices>();
    auto app_state = std::make_shared<qv::state::AppState>(std::move(*manager));
    services->app_state = [app_state] { return app_state; };
    auto slots = std::make_shared<Slots>();
    slots->parakeet = bench_engine();
    if (!slots->parakeet) {
        state.SkipWithError("could not create the Parakeet engine");
        return;
    }
    auto engines = std::make_shared<transcription::EngineRegistry>();
    engines->add(transcription::parakeet_descriptor(
        {[] { return qv::expected<void, std::string>(); }, [slots] { return slots->parakeet_engine(); }}));
    services->engines = engines;
    services->recordings_folder = [] { return work_dir() / "recordings"; };

    std::size_t segments = 0;
    double duration = 0, wall = 0;
    for (auto _ : state) {
        slots->parakeet->unload();  // every iteration loads the model, as a first import does
        const auto started = std::chrono::steady_clock::now();
        auto result =
            import::run_import(*services, {file.string(), "Bench hour", std::nullopt, MODEL, "parakeet"});
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        segments = result->segments_count;
        duration = result->duration_seconds;
    }
    state.counters["audio_seconds"] = duration;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["fraction_of_duration"] =
        duration > 0 ? wall / static_cast<double>(state.iterations()) / duration : 0;
}
BENCHMARK(BM_ImportOneHourMp3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::bench::run_then_remove(argc, argv, work_dir()); }
