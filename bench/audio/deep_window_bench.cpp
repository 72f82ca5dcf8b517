// The Deep pass's own cost for one window of a one-hour meeting: the cut, plausibility, spreading
// the text over the window's lines, store_window and the event (serialised as the web view would
// receive it), with a recogniser that answers at once. "fraction_of_window_audio" is that time over
// the window's 20 s of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/deep_transcript/deep_transcript.hpp"
#include "database/app_state.hpp"
#include "database/repositories/deep_transcript.hpp"
#include "support/scratch_main.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = qv::audio::deep_transcript;
using qv::database::repositories::deep_transcript::DeepTranscriptsRepository;

// The 4 s line length is written out again as 4.0 in the seeding, in begin_run and in the progress
// value, so a change to it has to reach all of them.
constexpr int LINES = 900;  // 4 s lines, two speakers taking turns of five lines: one hour
const char* ANSWER =
    "So the budget review starts on Monday morning and we will go through every line of the plan, "
    "then the team leads present their numbers. After that we agree on the open questions and who follows "
    "up on each of them before Thursday.";

fs::path work_dir() { return fs::temp_directory_path() / "qv-deep-window-bench"; }

// Dumping the payload inside emit puts the serialisation cost within the timed stretch. The sizes
// add up over the whole loop and are divided by the iteration count at the end.
class SerialisingEvents final : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string&, const qv::Json& payload) override {
        bytes += payload.dump().size();
        return {};
    }
    std::size_t bytes = 0;
};

class InstantRecognizer final : public dt::WindowRecognizer {
public:
    // from and to are sample indexes of a half-open range that must lie within samples; nothing
    // here checks them. The verdict goes back through plausible, the text through the return
    // value.
    qv::expected<std::optional<std::string>, std::string> window_text(const std::vector<float>& samples,
                                                                      std::size_t from, std::size_t to,
                                                                      const std::string&,
                                                                      const std::string& live_text,
                                                                      bool& plausible) override {
        // The cut a recogniser receives is a copy of the range, as the engines' calls take it.
        std::vector<float> cut(samples.begin() + static_cast<std::ptrdiff_t>(from),
                               samples.begin() + static_cast<std::ptrdiff_t>(to));
        // Nothing reads the copy, so without this the compiler could drop it and its cost would
        // vanish from the result.
        benchmark::DoNotOptimize(cut.data());
        plausible = dt::window_is_plausible(live_text, ANSWER);
        return std::optional<std::string>(ANSWER);
    }
};

void BM_DeepWindow(benchmark::State& state) {
    std::error_code ec;
    // The library may call this function several times while it settles on an iteration count, and
    // each call inserts the same ids, so each starts from an empty folder.
    fs::remove_all(work_dir(), ec);
    fs::create_directories(work_dir());
    auto manager = qv::database::DatabaseManager::create(work_dir() / "db.sqlite", work_dir() / "legacy.db");
    if (!manager) {
        state.SkipWithError(manager.error().to_string().c_str());
        return;
    }
    auto app_state = std::make_shared<qv::state::AppState>(std::move(*manager));
    auto& pool = app_state->db_manager.pool();
    {
        auto conn = pool.acquire();
        std::string sql =
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Bench', 't', 't', "
            "'/tmp');";
        for (int i = 0; i < LINES; ++i)
            sql += "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
                   "speaker) VALUES ('l" + std::to_string(i) + "', 'm1', 'the budget review and the plan for monday "
                   "morning', 't', " + std::to_string(i * 4.0) + ", " + std::to_string(i * 4.0 + 4.0) + ", '" +
                   ((i / 5) % 2 ? "system:S1" : "mic") + "');";
        if (!(*conn)->execute_script(sql)) {
            state.SkipWithError("seeding failed");
            return;
        }
    }
    if (!DeepTranscriptsRepository::begin_run(pool, "m1", dt::DEEP_ENGINE, LINES * 4.0)) {
        state.SkipWithError("begin_run failed");
        return;
    }
    auto all = DeepTranscriptsRepository::all_lines(pool, "m1");
    const auto windows = dt::plan_windows(*all);
    const dt::Window& window = windows[windows.size() / 2];  // five lines of one speaker, 20 s
    // The buffer starts at the meeting's zero, so window times convert straight to sample indexes
    // at 16 kHz, with one second to spare after the end. A window ending at 1820 s needs 1821 x
    // 16000 = 29,136,000 floats, about 117 MB, which is why it is built once, outside the loop.
    const std::vector<float> samples(static_cast<std::size_t>((dt::window_end(window) + 1.0) * 16000), 0.01f);

    auto events = std::make_shared<SerialisingEvents>();
    dt::DeepTranscriptServices services;
    services.batch = std::make_shared<qv::audio::import::ImportServices>();
    services.batch->events = events;
    InstantRecognizer recognizer;
    dt::PassProgress progress{LINES * 4.0, 0.0, 0.0, std::chrono::steady_clock::now()};
    // The flag lives outside this function, so it is cleared before the first window.
    dt::CANCEL = false;
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        // Every iteration handles the same window again, with the lines read once before the loop.
        auto handled = dt::handle_window(services, pool, "m1", dt::DeepTier::Deep, recognizer, window, *all, samples,
                                         "auto", progress);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // An error and a plain false both end the run: false is reported as paused, an error with
        // its own text.
        if (!handled || !*handled) {
            state.SkipWithError(handled ? "paused" : handled.error().c_str());
            return;
        }
    }
    // With 0.5 s summed over 100 iterations, one window takes 0.005 s, and over 20 s of audio that
    // gives 0.00025.
    state.counters["fraction_of_window_audio"] =
        seconds / static_cast<double>(state.iterations()) / (dt::window_end(window) - dt::window_start(window));
    state.counters["window_seconds"] = dt::window_end(window) - dt::window_start(window);
    state.counters["event_bytes"] = static_cast<double>(events->bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DeepWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qv::bench::run_then_remove(argc, argv, work_dir()); }
