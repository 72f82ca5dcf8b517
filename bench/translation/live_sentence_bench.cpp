// One live 2 s speech segment through translation: its pitch analysis and voice observation, then
// the final fragment to its "translation-result" (a model that answers at once, spoken output off).
// Reports p50 and p95 of that latency as fractions of the segment's 2 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/recording/store.hpp"
#include "support/test_env.hpp"
#include "translation/dispatch.hpp"
#include "translation/events.hpp"
#include "translation/settings.hpp"
#include "translation/voice_match.hpp"

namespace tr = qv::translation;

namespace {

class InstantModel final : public tr::engine::Generator {
public:
    qv::expected<std::string, std::string> generate(const tr::engine::GenerationRequest&) override {
        return std::string("Hello everyone.");
    }
    qv::expected<bool, std::string> refresh_model_if_active(const std::filesystem::path&,
                                                            const std::string&) override {
        return false;
    }
};

class ResultCounter final : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string& event, const qv::Json&) override {
        if (event != "translation-result") return {};
        std::lock_guard lock(mu_);
        ++count_;
        cv_.notify_all();
        return {};
    }
    void wait_for(std::uint64_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0;
};

// A spoken output that says nothing and plays nothing.
class SilentOutputs final : public tr::events::Outputs {
public:
    std::uint64_t speech_epoch() override { return 1; }
    void cancel_pending_speech() override {}
    void apply_spoken_setting(bool) override {}
    qv::expected<void, std::string> route_begin_session(const std::string&) override { return {}; }
    void route_end_session() override {}
    qv::expected<void, std::string> route_set_listen_mode(bool) override { return {}; }
};

std::vector<float> voiced_segment() {
    std::vector<float> out(32000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        out[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 140 * t) + 0.08 * std::sin(2 * M_PI * 280 * t));
    }
    return out;
}

void BM_LiveSegmentToTranslationResult(benchmark::State& st) {
    const auto folder = qv::test::make_temp_dir("live-sentence-bench");
    auto stores = std::make_shared<qv::audio::recording::FolderStoreFiles>(
        [folder] { return std::optional<std::filesystem::path>(folder); });
    tr::TranslationSettings settings;
    settings.enabled = true;
    (void)tr::save_translation_settings(*stores, settings);
    auto counter = std::make_shared<ResultCounter>();
    tr::events::TranslationApp app{
        stores, [folder] { return qv::expected<std::filesystem::path, std::string>(folder); }, counter};
    tr::events::use_generator(std::make_shared<InstantModel>());
    tr::events::use_outputs(std::make_shared<SilentOutputs>());
    tr::events::begin_session("bench");
    const auto samples = voiced_segment();

    std::vector<double> seconds;
    std::uint64_t id = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        auto evidence = tr::voice_match::analyze_pitch_with_spans(samples.data(), samples.size(), 16000);
        tr::voice_match::observe("bench", "mic", evidence);
        ++id;
        tr::events::on_final_fragment(app, "bench", id, "Bonjour à tous.", "mic",
                                      static_cast<double>(id) * 2.0, true, std::nullopt);
        counter->wait_for(id);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    tr::events::end_session();
    tr::events::use_outputs(nullptr);
    tr::events::use_generator(nullptr);
    std::sort(seconds.begin(), seconds.end());
    auto at = [&](double q) {
        return seconds[static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1))];
    };
    st.counters["p50_fraction_of_2s"] = at(0.50) / 2.0;
    st.counters["p95_fraction_of_2s"] = at(0.95) / 2.0;
}
BENCHMARK(BM_LiveSegmentToTranslationResult)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
