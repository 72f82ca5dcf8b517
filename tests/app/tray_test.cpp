// The tray on a headless application with its model tray: the menu for every state, the handlers
// with scripted recording operations and a window that records the page scripts, the can-record
// flag from a real onboarding store file, and the refresh the real session operations schedule.
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>

#include "app/commands.hpp"
#include "app/onboarding.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "rt/timer.hpp"
#include "support/dispatch.hpp"
#include "support/engine_registry.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/stderr_watch.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_lib::tray::RecordingState;
using qv::Json;

// A menu as one line per item: "id:label" for items, "(label)" for disabled labels, "-" for separators.
std::vector<std::string> render(const qv::shell::Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items) {
        if (item.kind == qv::shell::MenuItem::Kind::Separator)
            out.push_back("-");
        else if (!item.enabled)
            out.push_back("(" + item.text + ")");
        else
            out.push_back(item.id + ":" + item.text);
    }
    return out;
}

std::vector<std::string> with_tail(std::vector<std::string> head) {
    for (const char* line : {"-", "open_window:Open Main Window", "settings:Settings",
                             "check_updates:Check for Updates", "-", "quit:Quit"})
        head.push_back(line);
    return head;
}

// Records what the tray does to the main window; each step can be made to fail.
struct RecordingWindow : qv::shell::Window {
    const std::string& label() const override { return label_; }
    qv::expected<void, std::string> unminimize() override { return step("unminimize"); }
    qv::expected<void, std::string> show() override { return step("show"); }
    qv::expected<void, std::string> set_focus() override { return step("set_focus"); }
    qv::expected<void, std::string> eval(const std::string& script) override {
        return step("eval " + script);
    }
    qv::expected<void, std::string> hide() override { return {}; }
    bool is_visible() const override { return true; }
    std::string title() const override { return ""; }
    qv::expected<void, std::string> set_title(const std::string&) override { return {}; }
    void request_close() override {}

    qv::expected<void, std::string> step(std::string what) {
        std::lock_guard l(mu);
        calls.push_back(what);
        cv.notify_all();
        if (failing) return qv::unexpected("no " + what);
        return {};
    }
    // Waits until `n` calls are recorded (the tray tasks run the start's scripts off this thread).
    bool wait_calls(std::size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 60s, [&] { return calls.size() >= n; });
    }
    std::vector<std::string> taken() {
        std::lock_guard l(mu);
        return std::exchange(calls, {});
    }
    std::string label_ = "main";
    std::mutex mu;
    std::condition_variable cv;      // signalled with mu on every call
    std::vector<std::string> calls;  // guarded by mu
    std::atomic<bool> failing{false};
};

const std::vector<std::string> FOCUS = {"unminimize", "show", "set_focus", "eval window.focus()"};

std::vector<std::string> focus_then(std::vector<std::string> scripts) {
    std::vector<std::string> out = FOCUS;
    for (auto& s : scripts) out.push_back("eval " + s);
    return out;
}

void save_onboarding(qv::shell::App& app, bool completed) {
    auto status = app_lib::onboarding::OnboardingStatus::defaults();
    status.completed = completed;
    ASSERT_TRUE(
        app_lib::onboarding::save_onboarding_status(app_lib::onboarding::shell_store_opener(app), status));
}

struct Tray : ::testing::Test {
    void SetUp() override {
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        // Each test starts from a fresh installation's onboarding record.
        ASSERT_TRUE(
            app_lib::onboarding::reset_onboarding_status(app_lib::onboarding::shell_store_opener(*app)));
        auto p = app_lib::tray::program_ports();
        p.is_recording = [this] { return recording.load(); };
        p.is_recording_paused = [this] { return paused.load(); };
        p.stop_recording = [this](qv::shell::App&,
                                  const std::string& path) -> qv::expected<void, std::string> {
            {
                std::lock_guard l(mu);
                save_paths.push_back(path);
            }
            if (!stop_error.empty()) return qv::unexpected(stop_error);
            recording = false;
            return {};
        };
        p.pause_recording = [this](qv::shell::App&) -> qv::expected<void, std::string> {
            gate.wait();
            paused = true;
            return {};
        };
        p.resume_recording = [this](qv::shell::App&) -> qv::expected<void, std::string> {
            gate.wait();
            paused = false;
            return {};
        };
        p.parakeet_has_available_models = [this]() -> qv::expected<bool, std::string> {
            ++parakeet_checks;
            if (!parakeet_error.empty()) return qv::unexpected(parakeet_error);
            return parakeet_ready.load();
        };
        p.main_window = [this](qv::shell::App&) -> qv::shell::Window* {
            qv::shell::Window* found = has_window ? &window : nullptr;
            std::lock_guard l(mu);
            ++window_lookups;
            lookup_cv.notify_all();
            return found;
        };
        p.app_data_dir = [this](qv::shell::App& a) -> qv::expected<fs::path, std::string> {
            if (no_data_dir) return qv::unexpected(std::string("no data home"));
            return a.path().app_data_dir();
        };
        p.now = [] {
            std::tm local{};
            local.tm_year = 2025 - 1900;
            local.tm_mon = 2;
            local.tm_mday = 14;
            local.tm_hour = 9;
            local.tm_min = 5;
            local.tm_sec = 7;
            local.tm_isdst = -1;
            return std::chrono::system_clock::from_time_t(std::mktime(&local));
        };
        app->manage(std::make_shared<app_lib::tray::TrayPorts>(p));
        completions = app->listen("recording-stop-complete", [this](const Json& payload) {
            std::lock_guard l(mu);
            stop_events.push_back(payload.dump());
        });
    }

    // Creates the tray and waits for the refresh it schedules.
    void create() {
        ASSERT_TRUE(app_lib::tray::create_tray(*app));
        expect_refreshes(1);
    }
    // Waits until `n` more menus have been installed by refreshes since the last call.
    void expect_refreshes(int n) {
        refreshes += n;
        ASSERT_TRUE(log.wait_for("Tray: Menu update result: Ok(())", 60s, refreshes));
    }
    std::vector<std::string> menu() { return render(app->tray("main-tray")->menu()); }
    std::vector<std::string> stop_events_seen() {
        std::lock_guard l(mu);
        return stop_events;
    }

    // Holds the scripted pause and resume until released.
    struct Gate {
        std::promise<void> opened;
        std::shared_future<void> future = opened.get_future().share();
        void wait() { future.wait(); }
        void open() { opened.set_value(); }
    } gate;

    qv::test::StderrWatch log;
    std::unique_ptr<qv::shell::App> app;
    std::atomic<bool> recording{false}, paused{false}, parakeet_ready{false};
    std::atomic<int> parakeet_checks{0};
    std::string parakeet_error, stop_error;
    std::atomic<bool> has_window{true}, no_data_dir{false};
    RecordingWindow window;
    std::mutex mu;
    std::vector<std::string> save_paths, stop_events;  // guarded by mu
    int window_lookups = 0;                            // guarded by mu
    std::condition_variable lookup_cv;                 // signalled with mu on every lookup
    qv::shell::ListenHandle completions;
    int refreshes = 0;
};

TEST_F(Tray, MenuForEveryStateAndWithoutRecording) {
    const std::vector<std::string> downloading = with_tail({"(\u23F3 Downloading transcription model...)"});
    const std::pair<RecordingState, std::vector<std::string>> cases[] = {
        {RecordingState::Stopped, {"toggle_recording:Start Recording"}},
        {RecordingState::Starting, {"(\U0001F504 Starting Recording...)"}},
        {RecordingState::Recording,
         {"pause_recording:\u23F8 Pause Recording", "stop_recording:\u23F9 Stop Recording"}},
        {RecordingState::Pausing, {"(\u23F8 Pausing...)", "stop_recording:\u23F9 Stop Recording"}},
        {RecordingState::Paused,
         {"resume_recording:\u25B6 Resume Recording", "stop_recording:\u23F9 Stop Recording"}},
        {RecordingState::Resuming, {"(\u25B6 Resuming...)", "stop_recording:\u23F9 Stop Recording"}},
        {RecordingState::Stopping, {"(\u23F9 Stopping...)"}},
    };
    for (const auto& [state, head] : cases) {
        const auto name = std::string(app_lib::tray::debug_name(state));
        auto with = app_lib::tray::build_menu(*app, state, true);
        ASSERT_TRUE(with);
        EXPECT_EQ(render(*with), with_tail(head)) << name;
        for (const auto& item : with->items)
            EXPECT_EQ(item.text.find("\uFE0F"), std::string::npos) << item.text;  // no variation selector
        auto without = app_lib::tray::build_menu(*app, state, false);
        ASSERT_TRUE(without);
        EXPECT_EQ(render(*without), downloading) << name;
    }
    EXPECT_EQ(render(*app_lib::tray::build_menu(*app, static_cast<RecordingState>(9), true)),
              with_tail({"(\u23F9 Stopping...)"}));

    // A refresh without recording offered shows the download line while a recording runs, too.
    create();
    recording = true;
    app_lib::tray::update_tray_menu_async(*app);
    EXPECT_EQ(menu(), downloading);
}

TEST_F(Tray, CreatedTrayAndMissingTray) {
    // No tray yet: a refresh and an intermediate state only warn.
    app_lib::tray::update_tray_menu_async(*app);
    app_lib::tray::set_tray_state(*app, RecordingState::Pausing);
    EXPECT_EQ(log.count("Tray: Could not find tray with id 'main-tray'"), 2);

    ASSERT_TRUE(app_lib::tray::create_tray(*app));
    qv::shell::Tray* tray = app->tray("main-tray");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->tooltip(), "Quorvantelix");
    EXPECT_EQ(render(tray->menu()), with_tail({"toggle_recording:Start Recording"}));
    expect_refreshes(1);  // onboarding not done, no model: the refresh takes recording away
    EXPECT_EQ(menu(), with_tail({"(\u23F3 Downloading transcription model...)"}));
    EXPECT_FALSE(app_lib::tray::create_tray(*app));  // one tray per id
}

TEST_F(Tray, CanRecordFromOnboardingThenParakeet) {
    create();
    struct Case {
        bool completed;
        bool parakeet;
        const char* parakeet_error;
        bool can_record;
        int parakeet_asked;
    };
    const Case cases[] = {
        {true, false, "", true, 0},  // completed onboarding never asks the engine
        {false, true, "", true, 1},
        {false, false, "", false, 1},
        {false, true, "scan failed", false, 1},
    };
    for (const auto& c : cases) {
        save_onboarding(*app, c.completed);
        parakeet_ready = c.parakeet;
        parakeet_error = c.parakeet_error;
        parakeet_checks = 0;
        app_lib::tray::update_tray_menu_async(*app);
        EXPECT_EQ(menu().front(), c.can_record ? "toggle_recording:Start Recording"
                                               : "(\u23F3 Downloading transcription model...)")
            << c.completed << c.parakeet << c.parakeet_error;
        EXPECT_EQ(parakeet_checks.load(), c.parakeet_asked);
    }
    EXPECT_EQ(log.count("Tray: Failed to check Parakeet models: scan failed, assuming not ready"), 1);
}

TEST_F(Tray, PauseAndResumeShowTheirStepAtOnceThenTheRefreshedState) {
    save_onboarding(*app, true);
    create();
    recording = true;
    app_lib::tray::update_tray_menu_async(*app);
    EXPECT_EQ(menu(),
              with_tail({"pause_recording:\u23F8 Pause Recording", "stop_recording:\u23F9 Stop Recording"}));

    app->tray("main-tray")->activate("pause_recording");
    // The scripted pause is held: what shows is the intermediate state alone.
    EXPECT_EQ(menu(), with_tail({"(\u23F8 Pausing...)", "stop_recording:\u23F9 Stop Recording"}));
    gate.open();
    ASSERT_TRUE(log.wait_for("Recording paused from tray"));
    expect_refreshes(2);  // the one above and the pause task's
    EXPECT_EQ(menu(), with_tail({"resume_recording:\u25B6 Resume Recording",
                                 "stop_recording:\u23F9 Stop Recording"}));

    app->tray("main-tray")->activate("resume_recording");
    ASSERT_TRUE(log.wait_for("Recording resumed from tray"));
    expect_refreshes(1);
    EXPECT_EQ(menu().front(), "pause_recording:\u23F8 Pause Recording");
    EXPECT_TRUE(window.taken().empty());  // neither brings the window forward
}

TEST_F(Tray, StartHandsTheRecordingToThePageAndKeepsStarting) {
    save_onboarding(*app, true);
    create();
    app->tray("main-tray")->activate("toggle_recording");
    // Once the page has its two scripts the task has ended; it scheduled no refresh.
    ASSERT_TRUE(window.wait_calls(FOCUS.size() + 2));
    EXPECT_EQ(menu(), with_tail({"(\U0001F504 Starting Recording...)"}));
    EXPECT_EQ(window.taken(),
              focus_then({app_lib::tray::AUTO_START_SCRIPT, app_lib::tray::START_PAGE_SCRIPT}));
    EXPECT_EQ(log.count("Tray: update_tray_menu_async called"), 1);
    app_lib::tray::update_tray_menu_async(*app);
    EXPECT_EQ(menu().front(), "toggle_recording:Start Recording");

    // Without a main window the start runs no script and nothing starts; the menu still says Starting.
    has_window = false;
    int lookups = 0;
    {
        std::lock_guard l(mu);
        lookups = window_lookups;
    }
    app->tray("main-tray")->activate("toggle_recording");
    {
        // The focus looks the window up, then the task before its scripts; then the task is over.
        std::unique_lock l(mu);
        ASSERT_TRUE(lookup_cv.wait_for(l, 60s, [&] { return window_lookups >= lookups + 2; }));
    }
    EXPECT_EQ(menu(), with_tail({"(\U0001F504 Starting Recording...)"}));
    EXPECT_EQ(log.count("Could not find main window"), 1);
}

TEST_F(Tray, StopPassesTheTimestampedPathEmitsOnSuccessAndRefreshes) {
    save_onboarding(*app, true);
    create();
    const std::string expected_path =
        (*app->path().app_data_dir() / "recording-2025-03-14T09-05-07.wav").string();
    struct Case {
        const char* item;
        bool recording;
        const char* error;
        const char* logged;
        bool emitted;
        const char* menu_after;
    };
    const Case cases[] = {
        {"stop_recording", true, "", "Tray: Recording stopped successfully", true,
         "toggle_recording:Start Recording"},
        // The menu still offered the stop though nothing records any more: the same success.
        {"stop_recording", false, "", "Tray: Recording stopped successfully", true,
         "toggle_recording:Start Recording"},
        {"stop_recording", true, "device gone", "Tray: Failed to stop recording: device gone", false,
         "pause_recording:\u23F8 Pause Recording"},
        {"toggle_recording", true, "", "Tray toggle: Recording stopped successfully", true,
         "toggle_recording:Start Recording"},
        {"toggle_recording", true, "device gone", "Tray toggle: Failed to stop recording: device gone", false,
         "pause_recording:\u23F8 Pause Recording"},
    };
    for (const auto& c : cases) {
        recording = c.recording;
        stop_error = c.error;
        const auto before = stop_events_seen().size();
        const int logged = log.count(c.logged);
        app->tray("main-tray")->activate(c.item);
        ASSERT_TRUE(log.wait_for(c.logged, 60s, logged + 1)) << c.item;
        expect_refreshes(1);
        EXPECT_EQ(menu().front(), c.menu_after) << c.item << c.error;
        const auto events = stop_events_seen();
        EXPECT_EQ(events.size() - before, c.emitted ? 1u : 0u) << c.item << c.error;
        if (c.emitted) {
            EXPECT_EQ(events.back(), "true");
        }
        EXPECT_EQ(window.taken(), FOCUS) << c.item;  // both bring the window forward first
    }
    std::lock_guard l(mu);
    EXPECT_EQ(save_paths, std::vector<std::string>(5, expected_path));
}

TEST_F(Tray, StopWithoutAppDataDirOnlyRefreshes) {
    no_data_dir = true;
    save_onboarding(*app, true);
    create();
    recording = true;
    app_lib::tray::stop_recording_handler(*app);
    EXPECT_EQ(log.count("Failed to get app data dir: no data home"), 1);
    expect_refreshes(1);
    EXPECT_TRUE(stop_events_seen().empty());
    std::lock_guard l(mu);
    EXPECT_TRUE(save_paths.empty());
}

// The exit stops the delayed refreshes, which run on the timer's thread and refer to the application:
// one still to come never runs, and none is scheduled after the stop.
TEST_F(Tray, TheExitStopsTheRefreshesStillToCome) {
    create();
    const auto made = log.count("Tray: update_tray_menu_async called");
    app->state<app_lib::tray::TrayPorts>()->refresh_delay = 200ms;
    app_lib::tray::update_tray_menu(*app);
    app_lib::tray::stop_tray_refreshes(*app);
    app_lib::tray::update_tray_menu(*app);
    // The timer runs its callbacks in deadline order: once one due after both refreshes has run,
    // neither of them is still to come, and a task one of them handed over has ended.
    std::promise<void> later;
    qv::rt::timer().after(400ms, [&later] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(app->wait_for_tasks(60s));
    EXPECT_EQ(log.count("Tray: update_tray_menu_async called"), made);
}

TEST_F(Tray, WindowItemsFocusAndRunTheirScriptsOtherIdsAreIgnored) {
    create();
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"open_window", FOCUS},
        {"settings", focus_then({app_lib::tray::SETTINGS_SCRIPT})},
        {"check_updates", focus_then({app_lib::tray::CHECK_UPDATES_SCRIPT})},
        {"no_such_item", {}},
    };
    for (const auto& [id, calls] : cases) {
        app->tray("main-tray")->activate(id);
        EXPECT_EQ(window.taken(), calls) << id;
    }

    // Every focus step is tried and logged even when the ones before it failed.
    window.failing = true;
    app->tray("main-tray")->activate("settings");
    EXPECT_EQ(window.taken(), focus_then({app_lib::tray::SETTINGS_SCRIPT}));
    for (const char* line :
         {"Failed to unminimize main window: no unminimize", "Failed to show main window: no show",
          "Failed to focus main window: no set_focus",
          "Failed to focus main webview: no eval window.focus()"})
        EXPECT_EQ(log.count(line), 1) << line;

    has_window = false;
    app->tray("main-tray")->activate("check_updates");
    EXPECT_EQ(log.count("Could not find main window"), 1);
}

// The program's own operations: a start, pause and stop through their commands each refresh the
// tray through the shared refresher, and the menu follows the real recording flags.
struct FakeParakeet : qv::audio::transcription::ParakeetRecognizer {
    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    std::vector<qv::audio::transcription::LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override {
        return std::string();
    }
    bool unload() override { return true; }
};

struct FakeSlots {
    std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet = std::make_shared<FakeParakeet>();
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<qv::audio::transcription::WhisperRecognizer> whisper_engine() { return nullptr; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet_engine() { return parakeet; }
};

struct FixedConfig : qv::audio::transcription::TranscriptConfigSource {
    qv::audio::transcription::TranscriptConfigRead read() override {
        return qv::audio::transcription::TranscriptConfigRead::of({"parakeet", "tiny"});
    }
};

TEST(TraySession, StartPauseAndStopCommandsRefreshTheTray) {
    qv::test::StderrWatch log;
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    qv::shell::App& app = **built;
    auto host = std::make_shared<qv::test::ScriptedAudioHost>();
    host->set_devices({qv::test::endpoint("FakeMic", true)});
    host->set_default_input("source.FakeMic");
    const fs::path recordings = qv::test::make_temp_dir("recordings");
    auto services = std::make_shared<qv::audio::recording_commands::SessionServices>();
    services->host = host;
    services->engine_selection = [] {
        return qv::audio::transcription::EngineSelection{
            std::make_shared<FixedConfig>(), qv::test::registry_over(std::make_shared<FakeSlots>())};
    };
    services->manager_options = [] {
        qv::audio::RecordingManagerOptions o;
        o.device_monitor = false;
        o.settle_wait = 0ms;
        return o;
    };
    services->saver_options.recordings_root = [recordings] { return recordings; };
    services->preparation.job = [](const qv::audio::devices::AudioDevice&,
                                   std::uint64_t) -> qv::expected<void, std::string> { return {}; };
    services->tray = app_lib::tray::tray_refresher(app);
    qv::audio::recording_commands::complete_defaults(*services);
    app.manage(services);
    save_onboarding(app, true);
    auto table = app_lib::build_command_table();

    ASSERT_TRUE(app_lib::tray::create_tray(app));
    int refreshes = 1;
    auto step = [&](const char* command, Json payload, int scheduled, std::vector<std::string> head) {
        EXPECT_EQ(qv::test::start_call(*table, app, command, std::move(payload)).get().first, true)
            << command;
        refreshes += scheduled;
        ASSERT_TRUE(log.wait_for("Tray: Menu update result: Ok(())", 60s, refreshes)) << command;
        EXPECT_EQ(render(app.tray("main-tray")->menu()), with_tail(head)) << command;
    };
    ASSERT_TRUE(log.wait_for("Tray: Menu update result: Ok(())", 60s, refreshes));
    step("start_recording_with_devices_and_meeting", Json{{"meetingName", "Tray"}}, 1,
         {"pause_recording:\u23F8 Pause Recording", "stop_recording:\u23F9 Stop Recording"});
    step("pause_recording", Json::object(), 1,
         {"resume_recording:\u25B6 Resume Recording", "stop_recording:\u23F9 Stop Recording"});
    // The session's stop and the shell's wrapper around it each schedule one.
    step("stop_recording", Json{{"args", {{"save_path", (recordings / "r.wav").string()}}}}, 2,
         {"toggle_recording:Start Recording"});
    EXPECT_EQ(log.count("Tray: update_tray_menu_async called"), refreshes);
    qv::audio::recording_commands::clear_session_slots();
}

}  // namespace
