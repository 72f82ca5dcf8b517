// The exit clean-up's steps: a step that hangs or throws never keeps the exit from going on, and
// the close request of the main window only hides it.
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include <future>

#include "audio/vad/silero_model.hpp"
#include "database/setup.hpp"
#include "database/shell_host.hpp"
#include "fakes/glimvoran.hpp"
#include "summary/summary_engine/client.hpp"
#include "summary/summary_engine/sidecar_fixture.hpp"
#include "translation/speech.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CleanupStep, FinishedThrowingAndHangingStepsAllLetTheExitGoOn) {
    bool ran = false;
    EXPECT_TRUE(app_lib::run_cleanup_step(
        "quick", [&] { ran = true; }, 30s));
    EXPECT_TRUE(ran);

    EXPECT_TRUE(app_lib::run_cleanup_step(
        "throwing", [] { throw std::runtime_error("pool gone"); }, 30s));

    // A step blocked on something that never comes in time is left behind.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    auto done = finished.get_future();
    EXPECT_FALSE(app_lib::run_cleanup_step(
        "hanging",
        [released, &finished] {
            released.wait();
            finished.set_value();
        },
        20ms));
    release.set_value();
    done.wait();  // the step was not cancelled: it ends on its own once released
}

TEST(WindowEvents, CloseOfMainIsPreventedAndHidesItOtherWindowsClose) {
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    struct FakeWindow : qv::shell::Window {
        explicit FakeWindow(std::string l) : l_(std::move(l)) {}
        const std::string& label() const override { return l_; }
        qv::expected<void, std::string> show() override { return {}; }
        qv::expected<void, std::string> hide() override {
            if (fail_hide) return qv::unexpected(std::string("no"));
            visible = false;
            return {};
        }
        qv::expected<void, std::string> unminimize() override { return {}; }
        qv::expected<void, std::string> set_focus() override { return {}; }
        bool is_visible() const override { return visible; }
        std::string title() const override { return ""; }
        qv::expected<void, std::string> set_title(const std::string&) override { return {}; }
        qv::expected<void, std::string> eval(const std::string&) override { return {}; }
        void request_close() override {}
        std::string l_;
        bool visible = true;
        bool fail_hide = false;
    };
    struct Case {
        const char* label;
        bool fail_hide;
        bool prevented;
        bool visible_after;
    };
    const Case cases[] = {
        {"main", false, true, false},
        {"main", true, true, true},  // a failed hide leaves it visible, still not closed
        {"about", false, false, true},
    };
    for (const auto& c : cases) {
        FakeWindow w(c.label);
        w.fail_hide = c.fail_hide;
        qv::shell::WindowEvent e{qv::shell::WindowEvent::Kind::CloseRequested};
        app_lib::on_window_event(**built, w, e);
        EXPECT_EQ(e.close_prevented, c.prevented) << c.label;
        EXPECT_EQ(w.visible, c.visible_after) << c.label;
    }
}

TEST(ExitCleanup, StopsTheLocalLlmServerSoNoneOutlivesTheProgram) {
    qv::test::FakeServerEnv fake;
    qv::test::StderrWatch watch;
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    auto manager = qv::summary::summary_engine::get_sidecar_manager();
    ASSERT_TRUE(manager) << manager.error().message;
    ASSERT_TRUE((*manager)->ensure_running("/models/summary/m.gguf"));
    const pid_t pid = *(*manager)->server_pid();

    app_lib::exit_cleanup(**built);
    EXPECT_TRUE(qv::test::process_gone(pid));
    EXPECT_FALSE(qv::summary::summary_engine::SIDECAR_MANAGER.current());
    const auto cleaning = watch.find("Cleaning up sidecar...");
    ASSERT_NE(cleaning, std::string::npos);
    EXPECT_LT(cleaning, watch.find("Force shutting down sidecar for app exit"));

    // With no manager left the step only logs its first line.
    app_lib::exit_cleanup(**built);
    EXPECT_TRUE(watch.wait_for("Cleaning up sidecar...", std::chrono::seconds(60), 2));
    EXPECT_EQ(watch.count("Force shutting down sidecar for app exit"), 1);
}

TEST(ExitCleanup, KillsTheTextToSpeechServerThisProgramStarted) {
    qv::test::FakeGlimvoran fake;
    fake.use();
    qv::test::StderrWatch watch;
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    auto& speech = qv::translation::speech_manager();
    speech.apply_spoken_setting(true);
    ASSERT_TRUE(qv::translation::ensure_sidecar_running(
        speech.sidecar(), qv::translation::EpochTicket::current(speech.epoch_counter())));
    ASSERT_EQ(fake.starts().size(), 1u);
    const pid_t pid = fake.starts()[0]["pid"].get<pid_t>();

    app_lib::exit_cleanup(**built);
    EXPECT_TRUE(qv::test::process_gone(pid));  // killed and reaped before the exit went on
    EXPECT_TRUE(watch.wait_for("Spoken translation: killing TTS sidecar (pid " + std::to_string(pid) + ")",
                               std::chrono::seconds(10)));
    EXPECT_FALSE(speech.spoken_enabled());
}

// The voice-activity model's build that the program start queues may not have run when a quick quit
// comes: once the clean-up has passed, it no longer begins, so nothing is inside the runtime while
// the process ends.
TEST(ExitCleanup, NoVoiceActivityModelBuildBeginsAfterIt) {
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    app_lib::exit_cleanup(**built);
    qv::audio::vad::prepare_silero_session();
    auto detector = qv::audio::vad::SileroSpeechProbability::create();
    ASSERT_FALSE(detector);
    EXPECT_EQ(detector.error(), "The program is ending");
}

// A first launch's delayed event refers to the application: the clean-up cancels it, so it cannot
// fire into an application that is being destroyed.
TEST(ExitCleanup, CancelsTheFirstLaunchEventStillToCome) {
    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    auto host = std::make_shared<qv::database::ShellDatabaseHost>(**built);
    auto notice = qv::database::initialize_database_on_startup(host, std::chrono::hours(1));
    ASSERT_TRUE(notice) << notice.error();
    ASSERT_TRUE(notice->is_active());  // a fresh data folder: a first launch
    (*built)->manage(
        std::make_shared<qv::database::FirstLaunchNotice>(qv::database::FirstLaunchNotice{*notice}));
    app_lib::exit_cleanup(**built);
    EXPECT_FALSE(notice->is_active());
}

}  // namespace
