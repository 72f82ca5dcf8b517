// One tray refresh as the program runs it after its 100 ms wait: the onboarding store read (not
// completed, so the Parakeet engine is asked), the Parakeet scan over the shipped catalogue with both
// model folders complete on disk, and the menu built and installed on the headless model tray. The
// figure is the refresh's time as a fraction of the wait before it. Logging is in file mode, as in
// the shipped program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "app/tray.hpp"
#include "parakeet_engine/commands.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace {

void BM_TrayRefreshAgainstItsWait(benchmark::State& st) {
    qv::log::install();  // the test environment's state folder, never the user's
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    if (!built) {
        st.SkipWithError("no application");
        return;
    }
    qv::shell::App& app = **built;
    const fs::path data = *app.path().app_data_dir();
    qv::parakeet_engine::set_models_directory(data);
    if (!qv::parakeet_engine::parakeet_init()) {
        st.SkipWithError("no Parakeet engine");
        return;
    }
    auto engine = qv::parakeet_engine::parakeet_engine();
    for (const auto& spec : engine->catalogue()) {
        const fs::path folder = engine->models_dir() / spec.name;
        fs::create_directories(folder);
        for (const auto& f : spec.files) {
            qv::test::write_file(folder / f.name, "");
            fs::resize_file(folder / f.name, f.size);  // sparse: the scan reads sizes only
        }
    }
    if (!app_lib::tray::create_tray(app) || !*qv::parakeet_engine::parakeet_has_available_models()) {
        st.SkipWithError("the tray or the model folders are not there");
        return;
    }
    double total = 0;
    for (auto _ : st) {
        const auto began = std::chrono::steady_clock::now();
        app_lib::tray::update_tray_menu_async(app);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    const double wait = std::chrono::duration<double>(app_lib::tray::TrayPorts{}.refresh_delay).count();
    st.counters["refresh_us"] = 1e6 * total / static_cast<double>(st.iterations());
    st.counters["fraction_of_wait"] = total / static_cast<double>(st.iterations()) / wait;
    if (app.tray(app_lib::tray::TRAY_ID)->menu().items.front().id != "toggle_recording")
        st.SkipWithError("the refresh did not offer recording");
}
BENCHMARK(BM_TrayRefreshAgainstItsWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
