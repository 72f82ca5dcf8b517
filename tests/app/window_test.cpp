// Window mode on a private X server: the main window loads the placeholder page from the app
// scheme, the page's call resolves and its event comes back; a close request hides the window.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/lifecycle.hpp"
#include "app/xvfb.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;

namespace {

// Sends standard error (where the logger writes) to a file for the lifetime of the object.
class CaptureStderr {
public:
    CaptureStderr() : file_(qv::test::make_temp_dir("stderr") / "stderr.txt") {
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CaptureStderr() { restore(); }
    std::string text() { return qv::test::read_file(file_); }
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// The program's window mode over the shell's own one-page frontend, which calls a command and
// echoes an event on load; `setup` runs as the program's setup.
qv::expected<std::unique_ptr<qv::shell::App>, std::string> window_app(qv::shell::SetupHook setup) {
    auto context = app_lib::generate_context();
    if (!context) return qv::unexpected(context.error());
    context->assets = qv::shell::placeholder_assets();
    auto table = app_lib::build_command_table();
    return qv::shell::Builder()
        .mode(qv::shell::Mode::Window)
        .on_window_event(app_lib::on_window_event)
        .invoke_handler([table](qv::shell::App& app, qv::shell::Call& call) {
            return qv::shell::dispatch(*table, app, call);
        })
        .setup(std::move(setup))
        .build(std::move(*context));
}

// Runs `app` to its exit; a page that never answers must not hang the suite (exit code 3).
int run_with_watchdog(qv::shell::App& app) {
    std::promise<void> done;
    std::thread watchdog([&app, f = done.get_future()]() mutable {
        if (f.wait_for(120s) == std::future_status::timeout) app.exit(3);
    });
    int code = app.run();
    done.set_value();
    watchdog.join();
    return code;
}

// A page's call as the front door delivers it from the main window.
void page_call(qv::shell::App& app, const std::string& command, qv::shell::Json payload,
               std::function<void(bool ok, std::string json)> answered) {
    qv::shell::Call call;
    call.command = command;
    call.payload = std::move(payload);
    call.window = "main";
    call.resolver = std::make_shared<qv::shell::Resolver>(command, std::move(answered));
    app.invoke(std::move(call));
}

// One window application per process (the web view's schemes are registered once): the round trip,
// a close that hides the window, then a close the page guards. While the page listens for the close
// request, the core hands it the request and keeps the window shown; the page's "destroy" then
// closes it (hidden, as every close).
TEST(WindowMode, PlaceholderPageRoundTripsAndCloseHidesTheMainWindowOrAsksItsGuard) {
    qv::test::Xvfb x;
    ASSERT_TRUE(x.use()) << "Xvfb did not start";
    ASSERT_EQ(qv::shell::mode_from_environment(), qv::shell::Mode::Window);

    qv::shell::Json ready_payload;
    std::string title;
    bool visible_before = false;
    bool visible_after = true;
    std::string registered, destroyed;
    int asked = 0;
    bool visible_while_asked = false;
    bool visible_after_destroy = true;
    CaptureStderr capture;

    // The guarded close: register, ask, let it go ahead.
    std::function<void(qv::shell::App&)> guarded_close = [&](qv::shell::App& app) {
        if (auto shown = app.window("main")->show(); !shown) ADD_FAILURE() << shown.error();
        page_call(app, "plugin:event|listen", {{"event", app_lib::CLOSE_REQUESTED_EVENT}},
                  [&](bool ok, std::string id) {
                      registered = (ok ? "ok " : "refused ") + id;
                      app.run_on_ui([&] {
                          app.window("main")->request_close();
                          app.post_to_ui([&] {
                              visible_while_asked = app.window("main")->is_visible();
                              page_call(app, "plugin:window|destroy", {{"label", "main"}},
                                        [&](bool done, std::string text) {
                                            destroyed = (done ? "ok " : "refused ") + text;
                                            app.run_on_ui([&] {
                                                visible_after_destroy = app.window("main")->is_visible();
                                                app.exit(0);
                                            });
                                        });
                          });
                      });
                  });
    };
    auto built = window_app([&](qv::shell::App& app) -> qv::expected<void, std::string> {
        app.listen(app_lib::CLOSE_REQUESTED_EVENT, [&](const qv::shell::Json&) { ++asked; });
        app.listen("placeholder-ready", [&](const qv::shell::Json& payload) {
            app.run_on_ui([&, payload] {
                ready_payload = payload;
                qv::shell::Window* main = app.window("main");
                title = main->title();
                visible_before = main->is_visible();
                main->request_close();
                app.post_to_ui([&] {
                    visible_after = app.window("main")->is_visible();
                    guarded_close(app);
                });
            });
        });
        return {};
    });
    ASSERT_TRUE(built) << built.error();
    const int code = run_with_watchdog(**built);
    capture.restore();

    EXPECT_EQ(code, 0) << "the page did not report back";
    EXPECT_EQ(title, "Quorvantelix");
    EXPECT_TRUE(visible_before);
    EXPECT_FALSE(visible_after);
    EXPECT_EQ(ready_payload["status"].dump(),
              R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");
    EXPECT_EQ(ready_payload["event"].dump(), R"({"from":"page"})");
    EXPECT_NE(capture.text().find("Main window hidden to tray on close request"), std::string::npos)
        << capture.text();

    EXPECT_EQ(registered, "ok 1");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(visible_while_asked) << "the window waits for the page's answer";
    EXPECT_EQ(destroyed, "ok null");
    EXPECT_FALSE(visible_after_destroy);
}

}  // namespace
