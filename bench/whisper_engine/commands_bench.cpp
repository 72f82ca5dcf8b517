// whisper_transcribe_audio's own cost through the dispatcher, for 30 s of 16 kHz audio: reading the
// audioData argument, the copy into the engine, the engine's bookkeeping and the reply, with a
// backend that answers at once. Reported per call and as a fraction of the 30 s of audio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "whisper_engine/commands.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::whisper_engine::SegmentTexts;
using qv::whisper_engine::WhisperBackend;

constexpr double AUDIO_SECONDS = 30.0;

// Ignores both the model file and the samples and answers with a fixed sentence, so a measured
// call holds no inference time, only the work around it.
class InstantBackend final : public WhisperBackend {
public:
    qv::expected<std::shared_ptr<Context>, std::string> init_from_file(const std::string&,
                                                                       const whisper_context_params&) override {
        return std::make_shared<Context>();
    }
    qv::expected<SegmentTexts, std::string> full_with_state(Context&, const whisper_full_params&,
                                                            std::span<const float>) override {
        return SegmentTexts{std::string(" And so my fellow Americans, ask not what your country can do for you.")};
    }
};

// Everything a call needs, prepared once. Each early return leaves `ready` false, which the
// benchmark checks before it touches `app`.
struct Setup {
    std::shared_ptr<qv::shell::CommandTable> table = std::make_shared<qv::shell::CommandTable>();
    std::unique_ptr<qv::shell::App> app;
    bool ready = false;

    Setup() {
        const fs::path data = fs::temp_directory_path() / ("qv-whisper-bench-" + std::to_string(::getpid()));
        qv::whisper_engine::set_models_directory(data);
        {
            // The stream creates the file but not its folders, so data/models must exist by now.
            // The inner scope closes the stream, so the four bytes are on disk before the resize.
            std::ofstream out(data / "models" / "ggml-tiny-q5_1.bin", std::ios::binary | std::ios::trunc);
            out << "ggml";
        }
        // Grows the 4-byte file to 29,360,128 bytes; the added range reads as zeros. Throws if the
        // file is absent.
        fs::resize_file(data / "models" / "ggml-tiny-q5_1.bin", 28 * 1'048'576);  // sparse
        qv::whisper_engine::register_commands(*table);
        qv::shell::Builder builder;
        builder.mode(qv::shell::Mode::Headless);
        auto built = builder.build(qv::shell::Context{});
        if (!built) return;
        app = std::move(*built);
        qv::whisper_engine::WhisperEngine::Options options;
        options.backend = std::make_shared<InstantBackend>();
        if (!qv::whisper_engine::whisper_init_with(options)) return;
        auto engine = qv::whisper_engine::whisper_engine();
        engine->discover_models();
        ready = static_cast<bool>(engine->load_model("tiny-q5_1"));
    }
};

// Built on the first call and shared afterwards, since the library may enter the benchmark
// function several times while it settles the iteration count.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_TranscribeAudioCommand(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ready) {
        state.SkipWithError("engine not ready");
        return;
    }
    std::vector<float> samples(static_cast<std::size_t>(AUDIO_SECONDS * 16000));
    // A repeatable pattern within -0.5 to 0.5: i = 1 gives 7919 % 2001 = 1916, then 0.958 - 0.5 =
    // 0.458.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7919) % 2001) / 2000.0f - 0.5f;
    const qv::shell::Json payload = {{"audioData", samples}};
    double total = 0;
    for (auto _ : state) {
        qv::shell::Call call;
        call.command = "whisper_transcribe_audio";
        call.payload = payload;  // the page's parsed request, outside the measured span
        // Shared because the callback holds its own reference to the promise. It may be fulfilled
        // once only; a second set_value would throw.
        auto promise = std::make_shared<std::promise<bool>>();
        auto answered = promise->get_future();
        call.resolver = std::make_shared<qv::shell::Resolver>(
            call.command, [promise](bool ok, std::string text) { promise->set_value(ok && !text.empty()); });
        const auto started = Clock::now();
        qv::shell::dispatch(*s.table, *s.app, call);
        // Blocks until the resolver's callback runs, so the span also covers work done after
        // dispatch returns.
        const bool ok = answered.get();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!ok) {
            state.SkipWithError("the command failed");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    // Mean seconds per call over the audio's length: 0.06 s per call would give 0.002.
    state.counters["fraction_of_audio"] = total / static_cast<double>(state.iterations()) / AUDIO_SECONDS;
}
// Manual time makes the library use the SetIterationTime values, which keeps the payload copy out
// of the result.
BENCHMARK(BM_TranscribeAudioCommand)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
