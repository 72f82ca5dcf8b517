// The live transcription path's own cost beyond the engine: the delay from a speech segment's
// dispatch to its "transcript-update" with an engine of fixed cost (reported as the iteration's
// time, with the engine's share as a counter), and the worker's throughput in segments per second
// with an engine that costs nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/transcription/transcription_task.hpp"

namespace {

using namespace qv::audio;
using namespace qv::audio::transcription;
using Clock = std::chrono::steady_clock;

class FixedCostEngine : public ParakeetRecognizer {
public:
    explicit FixedCostEngine(std::chrono::microseconds cost) : cost_(cost) {}
    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "fixed"; }
    std::vector<LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override {
        if (cost_.count() > 0) {
            auto until = Clock::now() + cost_;
            while (Clock::now() < until) std::this_thread::sleep_for(until - Clock::now());
        }
        return std::string("some words");
    }
    bool unload() override { return true; }

private:
    std::chrono::microseconds cost_;
};

// Counts transcript updates and remembers when the last one went out.
class UpdateCounter : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string& event, const qv::Json&) override {
        if (event != "transcript-update") return {};
        std::lock_guard lock(mutex_);
        ++updates_;
        last_ = Clock::now();
        changed_.notify_all();
        return {};
    }
    Clock::time_point wait_for(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return updates_ >= count; });
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t updates_ = 0;
    Clock::time_point last_;
};

AudioChunk segment(std::uint64_t id) {
    AudioChunk c;
    c.samples.assign(16000, 0.05f);  // one second of speech at 16 kHz
    c.sample_rate = 16000;
    c.timestamp = static_cast<double>(id);
    c.chunk_id = id;
    c.speaker_label = "mic";
    return c;
}

void BM_DispatchToTranscriptUpdate(benchmark::State& state) {
    const auto cost = std::chrono::microseconds(state.range(0));
    auto events = std::make_shared<UpdateCounter>();
    auto chunks = qv::rt::Channel<AudioChunk>::unbounded();
    auto task =
        TranscriptionTask::start({events,
                                  TranscriptionEngine::parakeet(std::make_shared<FixedCostEngine>(cost)),
                                  "bench",
                                  {},
                                  chunks,
                                  nullptr,
                                  {}});
    std::uint64_t sent = 0;
    double overhead_us = 0;
    for (auto _ : state) {
        auto dispatched = Clock::now();
        chunks.send(segment(sent++));
        auto published = events->wait_for(sent);
        double seconds = std::chrono::duration<double>(published - dispatched).count();
        state.SetIterationTime(seconds);
        overhead_us += seconds * 1e6 - static_cast<double>(cost.count());
    }
    chunks.close();
    task->wait();
    state.counters["engine_us"] = static_cast<double>(cost.count());
    state.counters["overhead_us"] = overhead_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DispatchToTranscriptUpdate)->Arg(0)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WorkerThroughput(benchmark::State& state) {
    const std::uint64_t segments = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto events = std::make_shared<UpdateCounter>();
        auto chunks = qv::rt::Channel<AudioChunk>::unbounded();
        auto task = TranscriptionTask::start(
            {events,
             TranscriptionEngine::parakeet(std::make_shared<FixedCostEngine>(std::chrono::microseconds(0))),
             "bench",
             {},
             chunks,
             nullptr,
             {}});
        for (std::uint64_t i = 0; i < segments; ++i) chunks.send(segment(i));
        chunks.close();
        task->wait();
        benchmark::DoNotOptimize(events->wait_for(segments));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(segments));
}
BENCHMARK(BM_WorkerThroughput)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
