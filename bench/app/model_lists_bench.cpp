// One refresh of the settings page's Models tab as the page runs it: `whisper_get_available_models`,
// `builtin_ai_list_models` and `parakeet_get_available_models` dispatched together through the
// program's command table, answered all three, with every catalogue model of the three families on
// disk (sparse files of their catalogue sizes, the built-in ones with their completion receipts, so
// each list reads every model as available).
// The figure is the refresh's time as a fraction of the tab's 5 s refresh period. Logging is in file
// mode, as in the shipped program.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "parakeet_engine/commands.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "summary/summary_engine/commands.hpp"
#include "summary/summary_engine/models.hpp"
#include "support/scratch_main.hpp"
#include "util/log.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace engine = qv::summary::summary_engine;
using Clock = std::chrono::steady_clock;
using qv::shell::Json;

constexpr double REFRESH_PERIOD_SECONDS = 5.0;
// The 64-bit type makes a product such as `size_mb * MIB` a 64-bit one: 3,000 MiB is 3,145,728,000
// bytes, more than a signed 32-bit integer holds.
constexpr std::uint64_t MIB = 1 << 20;

// The process id in the name keeps two runs at the same time apart. The path is worked out once
// and nothing is created here, so the setup and the removal in main() name the same folder.
fs::path scratch() {
    static const fs::path dir =
        fs::temp_directory_path() / ("qv-model-lists-bench-" + std::to_string(::getpid()));
    return dir;
}

// A sparse file of `bytes` starting with `magic`.
void sparse_model(const fs::path& file, std::string_view magic, std::uint64_t bytes) {
    fs::create_directories(file.parent_path());
    {
        // The inner block closes the stream, so the magic is written out before the file is
        // resized.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << magic;
    }
    // Growing the file fills the rest with zeros, which take no disk blocks where the file system
    // supports holes. A size shorter than the magic would cut the magic.
    fs::resize_file(file, bytes);
}

// Modification time in nanoseconds since the epoch, as decimal text: 2 s and 5 ns give
// "2000000005".
std::string modified_nanos(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

// Dispatches one command with an empty JSON object and returns without waiting; the future yields
// the success flag and the answer's text. The resolver's lambda shares ownership of the promise,
// which therefore outlives this function when the answer comes later.
std::future<std::pair<bool, std::string>> start(const qv::shell::CommandTable& table, qv::shell::App& app,
                                                const std::string& name) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    qv::shell::Call call;
    call.command = name;
    call.payload = Json::object();
    call.resolver = std::make_shared<qv::shell::Resolver>(name, [promise](bool ok, std::string text) {
        promise->set_value({ok, std::move(text)});
    });
    // A refused call is answered here, so get() does not wait forever. This relies on a refused
    // dispatch leaving the resolver uncalled, since a second set_value would throw.
    if (!qv::shell::dispatch(table, app, call)) promise->set_value({false, "not dispatched"});
    return answer;
}

// The application and the model files, prepared once. A failure leaves its text in `error` instead
// of throwing, and the benchmark checks that before its loop. The object must stay where it was
// built, because a lambda given to the services captures `this`.
struct Setup {
    std::shared_ptr<const qv::shell::CommandTable> table = app_lib::build_command_table();
    std::unique_ptr<qv::shell::App> app;
    std::string error;

    Setup() {
        // Both homes are set before logging is installed and the application is built, so neither
        // starts out with the user's own folders.
        const fs::path data_home = scratch() / "data";
        const fs::path state_home = scratch() / "state";
        fs::create_directories(data_home);
        fs::create_directories(state_home);
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
        qv::log::install();  // file mode below the scratch folder, as the shipped program logs
        qv::shell::Builder builder;
        builder.mode(qv::shell::Mode::Headless);
        app_lib::register_state(builder);
        auto built = builder.build(qv::shell::Context{});
        if (!built) {
            error = built.error();
            return;
        }
        app = std::move(*built);
        const fs::path app_data = *app->path().app_data_dir();
        auto services = std::make_shared<engine::BuiltinAiServices>();
        services->events = std::make_shared<qv::shell::AppEventEmitter>(*app);
        services->app_data_dir = [this] { return app->path().app_data_dir(); };
        app->manage(services);

        qv::whisper_engine::set_models_directory(app_data);
        for (const auto& e : qv::whisper_engine::whisper_catalogue())
            sparse_model(app_data / "models" / e.file_name, "ggml", e.size_mb * MIB);
        for (const auto& m : engine::get_available_models()) {
            const fs::path file = *engine::get_model_path(app_data, m.name);
            sparse_model(file, "GGUF", m.size_mb * MIB);
            // The receipt records the file's size and modification time, so it is made after the
            // sparse file; rewriting the model later would leave the receipt out of step with it.
            const std::string receipt =
                engine::CompletionReceipt{m.download_url, m.size_mb * MIB, modified_nanos(file), std::nullopt}
                    .serialize();
            std::ofstream(engine::companion_path(file, "complete.json"), std::ios::binary | std::ios::trunc)
                << receipt;
        }
        // The page has prepared the Whisper engine (its Transcription tab or the start checks); the
        // start-up has made the Parakeet one.
        if (auto init = start(*table, *app, "whisper_init").get(); !init.first)
            error = "whisper_init: " + init.second;
        qv::parakeet_engine::set_models_directory(app_data);
        // The Parakeet files come after the initialisation because the catalogue and the models
        // folder are both read from the engine. Inside this branch the local `engine` hides the
        // namespace alias.
        if (auto init = start(*table, *app, "parakeet_init").get(); !init.first)
            error = "parakeet_init: " + init.second;
        else if (auto engine = qv::parakeet_engine::parakeet_engine())
            for (const auto& spec : engine->catalogue())
                for (const auto& f : spec.files)
                    sparse_model(engine->models_dir() / spec.name / f.name, "onnx", f.size);
    }
};

// Built on the first call and kept, so repeated runs of the benchmark function reuse the same
// application and files.
Setup& setup() {
    static Setup s;
    return s;
}

// Every model of the three answers reads as available.
bool all_available(const std::string& whisper, const std::string& builtin, const std::string& parakeet) {
    // With exceptions off, malformed text parses to a discarded value, which the is_array() checks
    // below turn into false.
    const Json w = Json::parse(whisper, nullptr, false);
    const Json b = Json::parse(builtin, nullptr, false);
    const Json p = Json::parse(parakeet, nullptr, false);
    // The counts matter because the loops below would accept an empty or shortened list; for
    // Parakeet only emptiness is ruled out.
    if (!w.is_array() || !b.is_array() || !p.is_array() ||
        w.size() != qv::whisper_engine::whisper_catalogue().size() ||
        b.size() != engine::get_available_models().size() || p.empty())
        return false;
    for (const auto& m : w)
        if (m.value("status", Json()) != "Available") return false;
    for (const auto& m : p)
        if (m.value("status", Json()) != "Available") return false;
    // Here the status is an object with a lower-case "type", while the other two lists give a
    // plain string. A missing status falls back to an empty object and fails the comparison.
    for (const auto& m : b)
        if (m.value("status", Json::object()).value("type", "") != "available") return false;
    return true;
}

void BM_ModelsTabRefreshAgainstItsPeriod(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty() || !s.app) {
        state.SkipWithError(s.error.empty() ? "no application" : s.error.c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        // All three are started before the first get(), so their work can overlap and the time
        // runs to the last answer, not to the sum of three separate waits.
        auto whisper = start(*s.table, *s.app, "whisper_get_available_models");
        auto builtin = start(*s.table, *s.app, "builtin_ai_list_models");
        auto parakeet = start(*s.table, *s.app, "parakeet_get_available_models");
        const auto w = whisper.get();
        const auto b = builtin.get();
        const auto p = parakeet.get();
        // The clock is read before the answers are parsed and checked, which keeps that work out
        // of the figure.
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (!w.first || !b.first || !p.first || !all_available(w.second, b.second, p.second)) {
            state.SkipWithError(
                ("a list failed or missed a model: " + w.second + " / " + b.second + " / " + p.second)
                    .c_str());
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    // A mean of 0.01 s gives refresh_ms 10 and fraction_of_period 0.002.
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["refresh_ms"] = 1e3 * mean;
    state.counters["fraction_of_period"] = mean / REFRESH_PERIOD_SECONDS;
}
BENCHMARK(BM_ModelsTabRefreshAgainstItsPeriod)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The static Setup is destroyed only after main() returns, so its application still exists
// throughout this call.
int main(int argc, char** argv) { return qv::bench::run_then_remove(argc, argv, scratch()); }
