// The tray's items against the real frontend in window mode on a private X server: the settings
// item navigates the page, the update item dispatches the page's event, the start item leaves the
// session flag and the start page, and quit runs the exit clean-up and ends the run with 0.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/lifecycle.hpp"
#include "app/tray.hpp"
#include "app/xvfb.hpp"
#include "support/stderr_watch.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;

namespace {

// Reports the page's location, the session flag the tray left and how many update-check events it
// has seen. The home page takes the flag as soon as it loads, so the probe reads the copy that
// WATCH_FLAG keeps of every value written under that key.
constexpr const char* PROBE = R"JS(window.__QUORVANTELIX_INTERNALS__ &&
  window.__QUORVANTELIX_INTERNALS__.emit('tray-probe', {
    path: location.pathname,
    flag: sessionStorage.getItem('__qvTrayFlag'),
    updates: window.__qvUpdates === undefined ? -1 : window.__qvUpdates,
  }))JS";
constexpr const char* COUNT_UPDATES = R"JS(window.__qvUpdates = 0;
  window.addEventListener('check-updates-from-tray', () => { window.__qvUpdates += 1; }))JS";
// Installed on the page the tray's start item runs in, before it runs: keeps a copy of the flag in
// the same session storage, which survives the navigation to the home page.
constexpr const char* WATCH_FLAG = R"JS((() => {
  const set = Storage.prototype.setItem;
  Storage.prototype.setItem = function (key, value) {
    set.call(this, key, value);
    if (key === 'autoStartRecording') set.call(this, '__qvTrayFlag', value);
  };
})())JS";

TEST(TrayWindow, ItemsDriveTheRealPageAndQuitExitsCleanly) {
    qv::test::Xvfb x;
    ASSERT_TRUE(x.use()) << "Xvfb did not start";
    qv::test::StderrWatch log;

    auto context = app_lib::generate_context();
    ASSERT_TRUE(context) << context.error();
    auto table = app_lib::build_command_table();

    // The walk, one stage per probe answer that shows the previous item took effect.
    std::atomic<int> stage{0};
    std::string settings_path, start_path, start_flag;
    int updates = -1;
    qv::shell::ListenHandle probes;

    auto built = qv::shell::Builder()
                     .mode(qv::shell::Mode::Window)
                     .on_window_event(app_lib::on_window_event)
                     .invoke_handler([table](qv::shell::App& app, qv::shell::Call& call) {
                         return qv::shell::dispatch(*table, app, call);
                     })
                     .setup([&](qv::shell::App& app) -> qv::expected<void, std::string> {
                         probes = app.listen("tray-probe", [&](const qv::shell::Json& p) {
                             app.run_on_ui([&, p] {
                                 qv::shell::Tray* tray = app.tray(app_lib::tray::TRAY_ID);
                                 const std::string path = p.value("path", "");
                                 if (stage == 0 && path == "/") {
                                     (void)app.window("main")->eval(COUNT_UPDATES);
                                     tray->activate("check_updates");
                                     stage = 1;
                                 } else if (stage == 1 && p.value("updates", -1) >= 1) {
                                     updates = p.value("updates", -1);
                                     tray->activate("settings");
                                     stage = 2;
                                 } else if (stage == 2 && path == "/settings") {
                                     settings_path = path;
                                     (void)app.window("main")->eval(WATCH_FLAG);
                                     tray->activate("toggle_recording");
                                     stage = 3;
                                 } else if (stage == 3 && path == "/") {
                                     start_path = path;
                                     start_flag =
                                         p["flag"].is_string() ? p["flag"].get<std::string>() : "null";
                                     tray->activate("quit");
                                     stage = 4;
                                 }
                             });
                         });
                         return app_lib::tray::create_tray(app);
                     })
                     .build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    qv::shell::App& app = **built;

    // Asks the page until the walk has ended; a page that never answers ends the run with code 3.
    std::atomic<bool> done{false};
    std::thread prober([&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done && stage < 4 && std::chrono::steady_clock::now() < deadline) {
            app.run_on_ui([&app] {
                if (auto* main = app.window("main")) (void)main->eval(PROBE);
            });
            std::this_thread::sleep_for(200ms);
        }
        if (stage < 4) app.exit(3);
    });
    const int code = app.run([](qv::shell::App& a, qv::shell::RunEvent& e) { app_lib::on_run_event(a, e); });
    done = true;
    prober.join();

    EXPECT_EQ(code, 0) << "the walk stopped at stage " << stage;
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(settings_path, "/settings");
    EXPECT_EQ(start_path, "/");
    EXPECT_EQ(start_flag, "true");
    EXPECT_EQ(log.count("Application cleanup complete"), 1);
    EXPECT_EQ(log.count("Could not find main window"), 0);
}

}  // namespace
