// The untranslated-voice route's audio-thread work per 10 ms period: feeding one 10 ms capture block
// (48 kHz, into a 44.1 kHz route, so the resampler runs) and one render callback of the route's
// stereo 16-bit stream. Reports the time per period as a percentage of the 10 ms budget and the heap
// allocations made on the audio thread while doing it (zero expected); the same for the output
// player's buffer and render callback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "translation/original_audio_buffers.hpp"
#include "translation/output_player.hpp"

namespace oa = qv::translation::original_audio;

namespace {

thread_local bool counting = false;
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counted replacements of the global allocation functions (malloc and free underneath, in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void BM_FeedAndRenderPer10msPeriod(benchmark::State& st) {
    constexpr std::uint32_t capture_rate = 48000, device_rate = 44100;
    constexpr std::uint16_t channels = 2;
    auto failure = std::make_shared<oa::Failure>();
    auto routes = std::make_shared<oa::Routes>();
    routes->outgoing = std::make_shared<oa::Route>(failure, 1, device_rate);
    routes->listening = std::make_shared<oa::Route>(failure, 1, device_rate);
    oa::Shared& sh = oa::shared();
    sh.route_id = 1;
    {
        std::lock_guard g(sh.routes_lock);
        sh.routes = routes;
    }
    sh.generation = 1;
    sh.routing = true;

    std::vector<float> block(capture_rate / 100);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / capture_rate));
    std::vector<std::int16_t> out(device_rate / 100 * channels);

    allocations = 0;
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        oa::feed(1, false, block, capture_rate, false);
        oa::render_route(*routes->outgoing, {qv::platform::SampleFormat::I16, out.data(), out.size()}, channels);
        benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    counting = false;
    st.counters["allocations"] = static_cast<double>(allocations.load());
    st.counters["percent_of_10ms"] = elapsed.count() / static_cast<double>(st.iterations()) / 0.010 * 100.0;
    sh.silence();
}
BENCHMARK(BM_FeedAndRenderPer10msPeriod)->UseRealTime();

// The output player's render callback for comparison: 10 ms of 24 kHz speech pushed by the producer,
// then one render of 10 ms of 48 kHz stereo float.
void BM_SpeechPushAndRenderPer10msPeriod(benchmark::State& st) {
    auto counter = std::make_shared<qv::translation::EpochTicket::Counter>(0);
    auto buffer = *qv::translation::StreamingAudio::create(24000, qv::translation::EpochTicket::current(counter));
    qv::translation::OutputSlot slot;
    slot.buffer = buffer;
    std::vector<float> speech(240);
    for (std::size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 24000));
    std::vector<float> out(480 * 2);

    allocations = 0;
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        (void)buffer->push(speech);
        qv::translation::render_output(slot, {qv::platform::SampleFormat::F32, out.data(), out.size()}, 48000, 2);
        benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    counting = false;
    st.counters["allocations"] = static_cast<double>(allocations.load());
    st.counters["percent_of_10ms"] = elapsed.count() / static_cast<double>(st.iterations()) / 0.010 * 100.0;
}
BENCHMARK(BM_SpeechPushAndRenderPer10msPeriod)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
