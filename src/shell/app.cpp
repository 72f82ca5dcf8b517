/*
 * Runs the application between a front door, headless or with windows, and the commands, plugins,
 * trays and stores behind it. The builder's build() picks the mode, moves the hooks in and
 * initialises the plugins; run() then opens the door, posts the setup to it and stays in its loop
 * until exit() asks the door to quit. A page command enters through invoke(), is moved to the UI
 * thread and is routed there to a core command, a plugin or the program's own handler. Work
 * started with spawn() is counted, so run() and the destructor can wait a bounded time for it. The
 * registry of page listeners is shared by all App objects of the process and has its own lock.
 */
#include "shell/app.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/install_layout.hpp"
#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "shell/commands.hpp"
#include "shell/front_door.hpp"
#include "shell/page_listeners.hpp"
#include "shell/plugins.hpp"
#include "shell/user_notices.hpp"

namespace fs = std::filesystem;

namespace qv::shell {
namespace {

constexpr std::string_view TARGET = "qv::shell";

// The write end of the pipe the signal handler wakes the watcher through.
std::atomic<int> SIGNAL_PIPE_WRITE{-1};

// Runs in signal context, so it does no more than an atomic load and a write(), both allowed
// there; logging and exit() are left to the watcher thread. The signal number travels as the one
// byte. With -1 in SIGNAL_PIPE_WRITE the signal has no effect.
extern "C" void on_exit_signal(int signo) {
    int fd = SIGNAL_PIPE_WRITE.load();
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(signo);
        [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
}

// Set before main by qv_shell_window's window.cpp in a program that links it; constant-initialised,
// so no order of static initialisation can see it unset after the install.
WindowDoorFactory window_door_factory = nullptr;

}  // namespace

void install_window_door(WindowDoorFactory factory) { window_door_factory = factory; }
bool window_door_installed() { return window_door_factory != nullptr; }

// The headless variable wins over any display, but only with the exact value "1": "0" or "true"
// falls through to the display test. A display variable that is set but empty counts as unset, so
// DISPLAY="" without WAYLAND_DISPLAY gives Headless.
Mode mode_from_environment() {
    const char* headless = std::getenv("QUORVANTELIX_HEADLESS");
    if (headless != nullptr && std::string_view(headless) == "1") return Mode::Headless;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool has_display = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
    return has_display ? Mode::Window : Mode::Headless;
}

expected<fs::path, std::string> PathResolver::app_data_dir() const {
    auto dir = qv::platform::app_data_dir();
    if (!dir) return unexpected(std::string("unknown path: no home directory"));
    return *dir;
}

// The same error covers two cases: no install layout was found, or the layout has no resource
// folder.
expected<fs::path, std::string> PathResolver::resource_dir() const {
    if (auto layout = qv::platform::own_install_layout(); layout && layout->resource_dir)
        return *layout->resource_dir;
    return unexpected(std::string("unknown path: no resource directory"));
}

expected<fs::path, std::string> PathResolver::runtime_dir() const { return qv::platform::runtime_dir(); }

// The pattern is kept as given, while is_allowed() matches it against a normalised path; a pattern
// with "./" or doubled slashes in it would therefore not match as a literal.
void AssetScope::allow_pattern(std::string pattern) {
    std::lock_guard lock(mutex_);
    patterns_.push_back(std::move(pattern));
}

// Normalised here because is_allowed() compares with the normalised form of the path it is asked
// about.
void AssetScope::allow_file(const fs::path& file) {
    std::lock_guard lock(mutex_);
    files_.push_back(file.lexically_normal());
}

bool AssetScope::is_allowed(const fs::path& file) const {
    // Only absolute paths without parent steps are considered; callers canonicalise first.
    if (!file.is_absolute()) return false;
    // This must look at the path as given: lexically_normal() would fold "/data/../etc/x" into
    // "/etc/x" and the parent step would no longer show.
    for (const auto& part : file)
        if (part == "..") return false;
    std::string text = file.lexically_normal().string();
    std::lock_guard lock(mutex_);
    for (const auto& f : files_)
        if (f == file.lexically_normal()) return true;
    for (const auto& p : patterns_) {
        // "dir/**" admits everything below dir.
        if (p.size() > 3 && p.ends_with("/**")) {
            std::string base = p.substr(0, p.size() - 2);
            if (text.starts_with(base)) return true;
        } else if (::fnmatch(p.c_str(), text.c_str(), FNM_PATHNAME) == 0) {
            return true;
        }
    }
    // With nothing registered, or nothing that matches, the answer is no.
    return false;
}

// The command tasks the app has started and that have not ended. A task holds its own reference,
// so it can count itself out whenever it ends.
struct TaskCount {
    std::mutex mutex;  // guards running
    // Signalled when running falls to 0 (with mutex).
    std::condition_variable ended;
    std::size_t running = 0;
};

// Members are destroyed in reverse order, so trays and stores go before the door that is declared
// first. The signal watcher must have been joined by then, because destroying a joinable
// std::thread ends the process; the App destructor sees to that.
struct App::Impl {
    std::unique_ptr<FrontDoor> door;
    // Shared with each task, so one that outlasts the bounded wait can still count itself out
    // after this Impl is gone.
    std::shared_ptr<TaskCount> tasks = std::make_shared<TaskCount>();
    // The constructing thread at first; run() replaces it with the thread that runs the loop.
    std::thread::id ui_thread;
    std::mutex trays_mutex;  // guards trays
    std::map<std::string, std::unique_ptr<Tray>> trays;
    // Set by the first exit(); later calls see it and do nothing.
    std::atomic<bool> exiting{false};
    std::atomic<int> exit_code{0};
    std::atomic<bool> restart{false};
    std::unique_ptr<StoreCollection> stores;
    // [0] is read by the watcher, [1] is written by the signal handler; both stay -1 until run()
    // makes the pipe.
    int signal_pipe[2] = {-1, -1};
    std::thread signal_watcher;
};

App::App(Mode mode, Context context)
    : mode_(mode), context_(std::move(context)), impl_(std::make_unique<Impl>()) {
    // Both callbacks hold this, so the stores must not be used after the App; as part of impl_
    // they are destroyed with it.
    impl_->stores =
        std::make_unique<StoreCollection>([this] { return paths_.app_data_dir(); },
                                          [this](const StoreDamage& damage) { tell_store_damage(damage); });
    // The window factory is called without a null test: build() has already refused Window mode
    // when no factory is installed.
    impl_->door = mode_ == Mode::Headless ? make_headless_door() : window_door_factory();
    impl_->ui_thread = std::this_thread::get_id();
}

App::~App() {
    // A command body still running refers to the app: it may finish what it does, within a bound.
    if (!wait_for_tasks(EXIT_TASK_WAIT))
        qv::log::warn(TARGET, "{} command task(s) still running as the application ends", tasks_running());
    if (impl_->signal_watcher.joinable()) {
        // The order matters. The descriptor is withdrawn first, so a signal that comes later finds
        // -1 and not a closed descriptor. Closing the write end then makes the watcher's read()
        // return 0, which ends its loop and lets join() return. The read end is closed last, as
        // the watcher uses it until then.
        SIGNAL_PIPE_WRITE.store(-1);
        ::close(impl_->signal_pipe[1]);
        impl_->signal_watcher.join();
        ::close(impl_->signal_pipe[0]);
    }
}

// Does not return. _Exit() runs no destructors and no atexit handlers, so nothing else of the
// program acts on the broken state; the message goes to both the log and stderr before that.
void App::fatal_state(const char* what, const char* type) {
    qv::log::error("qv::shell", "State {} {}", type, what);
    std::fprintf(stderr, "state %s %s\n", type, what);
    std::_Exit(101);
}

void App::emit(const std::string& event, const Json& payload) {
    impl_->door->broadcast(event, payload);
    bus_->dispatch(event, payload);
}

ListenHandle App::listen(const std::string& event, EventHandler handler) {
    return bus_->listen(event, std::move(handler));
}

expected<std::shared_ptr<Store>, std::string> App::store(const std::string& name) {
    return impl_->stores->open(name);
}

bool App::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

// On the UI thread fn has finished when this returns. From another thread it is only handed to the
// door, so a caller there must not count on its effects yet.
void App::run_on_ui(std::function<void()> fn) {
    if (on_ui_thread()) {
        fn();
        return;
    }
    impl_->door->post(std::move(fn));
}

// Goes through the door even when called on the UI thread, where run_on_ui() would call fn
// directly.
void App::post_to_ui(std::function<void()> fn) { impl_->door->post(std::move(fn)); }

void App::spawn(std::string name, std::function<void()> fn) {
    // Command bodies and plugin work own nothing that outlives them; the run time catches and logs
    // what escapes them. Each is counted until it and what it holds are gone, so the app is not
    // taken down under it.
    auto tasks = impl_->tasks;
    {
        // Counted on the caller's thread before the task is handed over, so a wait_for_tasks()
        // that follows spawn() cannot miss a task that has not started yet.
        std::lock_guard lock(tasks->mutex);
        ++tasks->running;
    }
    // Takes one off the count in its destructor, so a body that throws, or a closure dropped
    // without being run, is counted out as well. It cannot be copied, since each copy would count
    // down once more; the closure shares it through a shared_ptr instead.
    struct CountOut {
        explicit CountOut(std::shared_ptr<TaskCount> t) : tasks(std::move(t)) {}
        CountOut(const CountOut&) = delete;
        CountOut& operator=(const CountOut&) = delete;
        std::shared_ptr<TaskCount> tasks;
        ~CountOut() {
            std::lock_guard lock(tasks->mutex);
            // The waiters need only the step to 0, so the other ends do not wake them.
            if (--tasks->running == 0) tasks->ended.notify_all();
        }
    };
    qv::rt::spawn(std::move(name), [out = std::make_shared<CountOut>(std::move(tasks)),
                                    fn = std::move(fn)]() mutable {
        // Locals are destroyed in reverse order: body goes first with whatever it captured, then
        // last, which counts the task out. Swapping these two lines would let a waiter go on while
        // the captures are still being destroyed.
        auto last = std::move(out);
        auto body = std::move(fn);
        body();
    }).detach();
}

// True as soon as no task is left, at once when there is none; false when the limit passes with
// tasks still running. The lock is released during the wait, so tasks can count themselves out.
bool App::wait_for_tasks(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->tasks->mutex);
    return impl_->tasks->ended.wait_for(lock, limit, [&] { return impl_->tasks->running == 0; });
}

std::size_t App::tasks_running() const {
    std::lock_guard lock(impl_->tasks->mutex);
    return impl_->tasks->running;
}

Window* App::window(const std::string& label) { return impl_->door->window(label); }

std::string App::new_launch_address() { return impl_->door->new_launch_address(); }

expected<Tray*, std::string> App::create_tray(TrayConfig config) {
    // Copied first because config is moved into make_tray() below.
    std::string id = config.id;
    {
        std::lock_guard lock(impl_->trays_mutex);
        if (impl_->trays.contains(id)) return unexpected(fmt::format("a tray with id {} exists", id));
    }
    auto made = impl_->door->make_tray(*this, std::move(config));
    if (!made) return unexpected(made.error());
    std::lock_guard lock(impl_->trays_mutex);
    Tray* raw = made->get();
    impl_->trays.emplace(id, std::move(*made));
    return raw;
}

// The pointer is not owned by the caller: it is good until run() clears the trays on its way out.
// An unknown id gives nullptr.
Tray* App::tray(const std::string& id) {
    std::lock_guard lock(impl_->trays_mutex);
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second.get();
}

// The first call decides the code: after exit(3), a signal's exit(0) changes nothing and run()
// still returns 3. The code is stored before quit() because run() reads it once the loop has
// ended. This call itself does not end the process.
void App::exit(int code) {
    if (impl_->exiting.exchange(true)) return;
    impl_->exit_code.store(code);
    impl_->door->quit();
}

void App::restart() {
    // Set before exit(), which may let the loop end at once; run() looks at the flag after the
    // door is closed.
    impl_->restart.store(true);
    exit(0);
}

void App::invoke(Call call) {
    // A std::function must be copyable, so the call is held by a shared_ptr, which also keeps it
    // alive until the UI thread gets to it.
    auto shared = std::make_shared<Call>(std::move(call));
    run_on_ui([this, shared] { handle_invoke_on_ui(*shared); });
}

namespace {

// The shell's built-in plugins. An allowed command of one that the shell does not serve is an
// unknown command of that plugin, not a missing plugin.
bool is_builtin_plugin(std::string_view plugin) {
    static constexpr std::string_view BUILTIN[] = {"app",       "event", "image",   "menu",  "path",
                                                   "resources", "tray",  "webview", "window"};
    return std::find(std::begin(BUILTIN), std::end(BUILTIN), plugin) != std::end(BUILTIN);
}

}  // namespace

// Routes one call on the UI thread. A path either answers the resolver here or passes the call to
// a handler whose true means it has taken over the answer; false comes back as "not found".
void App::handle_invoke_on_ui(Call& call) {
    const std::string& name = call.command;
    if (name.starts_with("plugin:")) {
        // The list holds full names such as "plugin:event|listen". Without a list no plugin
        // command is refused at this point, and commands without the prefix never come to this
        // test.
        if (context_.plugin_allow_list && !context_.plugin_allow_list->contains(name)) {
            call.resolver->reject_text(fmt::format("Command {} not allowed by ACL", name));
            return;
        }
        auto bar = name.find('|');
        // The prefix "plugin:" has 7 characters. In "plugin:event|listen" the bar is at 12, so the
        // plugin is substr(7, 5) = "event" and the command is "listen". Without a bar the command
        // is empty.
        std::string plugin = bar == std::string::npos ? name.substr(7) : name.substr(7, bar - 7);
        std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
        if (handle_core_plugin(plugin, command, call)) return;
        if (is_builtin_plugin(plugin)) {
            call.resolver->reject_text(texts::not_found(command));
            return;
        }
        // The first plugin with the name gets the call; the search ends there even when it does
        // not know the command.
        for (auto& p : plugins_) {
            if (p->name() != plugin) continue;
            if (!p->handle(*this, command, call)) call.resolver->reject_text(texts::not_found(command));
            return;
        }
        call.resolver->reject_text(fmt::format("plugin {} not found", plugin));
        return;
    }
    if (invoke_handler_ && invoke_handler_(*this, call)) return;
    call.resolver->reject_text(texts::not_found(name));
}

namespace {

// Registrations of every application of the process: (app, id) -> (window label, event name). A
// window holds at most MAX_PAGE_LISTENERS of them, so that a page (or a caller with the token) that
// registers without end cannot fill the program's memory.
constexpr std::size_t MAX_PAGE_LISTENERS = 1024;
struct PageListeners {
    std::mutex mu;  // guards by_id and next
    std::map<std::pair<const App*, std::uint64_t>, std::pair<std::string, std::string>> by_id;
    // Grows across all applications and is not turned back when a registration ends, so an old id
    // does not come to mean a newer listener.
    std::uint64_t next = 1;
};
PageListeners& page_listeners() {
    static PageListeners registry;
    return registry;
}

// "listen" {event} answers a registration id; "unlisten" {event, eventId} ends it.
void handle_page_listener(const App& app, const std::string& command, Call& call) {
    const Json& p = call.payload;
    const char* key = command == "listen" ? "event" : "eventId";
    // The order of the tests matters: p is const, so p[key] may be read only once contains() has
    // found the key.
    const bool valid = p.is_object() && p.contains(key) &&
                       (command == "listen" ? p[key].is_string() : p[key].is_number_unsigned());
    if (!valid) {
        call.resolver->reject_text(
            texts::invalid_args(key, call.command, texts::missing_key(call.command, key)));
        return;
    }
    auto& registry = page_listeners();
    std::lock_guard lock(registry.mu);
    if (command == "listen") {
        // Counted under the same lock as the insertion below, so two calls cannot both take the
        // last place. With 1023 held one more is accepted; with 1024 the call is refused.
        const auto held = std::count_if(registry.by_id.begin(), registry.by_id.end(), [&](const auto& entry) {
            return entry.first.first == &app && entry.second.first == call.window;
        });
        if (static_cast<std::size_t>(held) >= MAX_PAGE_LISTENERS) {
            call.resolver->reject_text(fmt::format(
                "Too many event listeners in window {}: at most {} may be registered at once; unlisten first",
                call.window, MAX_PAGE_LISTENERS));
            return;
        }
        const std::uint64_t id = registry.next++;
        registry.by_id.emplace(std::make_pair(&app, id),
                               std::make_pair(call.window, p["event"].get<std::string>()));
        call.resolver->resolve(id);
    } else {
        // The key includes the application, so an id of another App removes nothing. An id that is
        // unknown or already ended is answered with null like any other.
        registry.by_id.erase(std::make_pair(&app, p["eventId"].get<std::uint64_t>()));
        call.resolver->resolve(nullptr);
    }
}

}  // namespace

bool page_listens(const App& app, const std::string& window, const std::string& event) {
    auto& registry = page_listeners();
    std::lock_guard lock(registry.mu);
    for (const auto& [key, registered] : registry.by_id)
        if (key.first == &app && registered.first == window && registered.second == event) return true;
    return false;
}

void forget_page_listeners(const App& app, const std::string& window) {
    auto& registry = page_listeners();
    std::lock_guard lock(registry.mu);
    // Drops the window's registrations for this application only; the same label in another App
    // keeps its own.
    std::erase_if(registry.by_id, [&](const auto& entry) {
        return entry.first.first == &app && entry.second.first == window;
    });
}

// The shell's own page commands: events, the application's identity and its folders.
bool App::handle_core_plugin(const std::string& plugin, const std::string& command, Call& call) {
    // True means the call has been answered, with an error or a value. False leaves it to
    // handle_invoke_on_ui(), which rejects it if the plugin name is a built-in one and otherwise
    // looks through the registered plugins.
    const Json& p = call.payload;
    if (plugin == "event" && command == "emit") {
        if (!p.is_object() || !p.contains("event") || !p["event"].is_string()) {
            call.resolver->reject_text(
                texts::invalid_args("event", call.command, texts::missing_key(call.command, "event")));
            return true;
        }
        // A missing payload is sent as null. emit() reaches both the pages and the listeners
        // inside the program.
        emit(p["event"].get<std::string>(), p.value("payload", Json(nullptr)));
        call.resolver->resolve(nullptr);
        return true;
    }
    if (plugin == "event" && (command == "listen" || command == "unlisten")) {
        handle_page_listener(*this, command, call);
        return true;
    }
    if (plugin == "app") {
        if (command == "version")
            call.resolver->resolve(context_.version);
        else if (command == "name")
            call.resolver->resolve(context_.product_name);
        else if (command == "identifier")
            call.resolver->resolve(context_.identifier);
        else
            call.resolver->reject_text(texts::not_found(command));
        return true;
    }
    if (plugin == "resources" && command == "close") {
        // Page-side handles (store rids) hold nothing that needs closing.
        call.resolver->resolve(nullptr);
        return true;
    }
    if (plugin == "path" && command == "resolve_directory") {
        // The page names folders by number; only the application data folder (14) is served.
        auto which = p.is_object() && p.contains("directory") ? json::read_as<int>(p["directory"])
                                                              : expected<int, std::string>(-1);
        // A missing number arrives as -1 and one that cannot be read as an error; both get the
        // same answer as a folder that is not served.
        if (!which || *which != 14) {
            call.resolver->reject_text("unknown path");
            return true;
        }
        auto dir = paths_.app_data_dir();
        if (dir)
            call.resolver->resolve(dir->string());
        else
            call.resolver->reject_text(dir.error());
        return true;
    }
    if (plugin == "window") return handle_window_plugin(command, call);
    return false;
}

// The window queries pages make, and the title. The window is the caller's unless a label is given.
bool App::handle_window_plugin(const std::string& command, Call& call) {
    // Commands not named here are given back before the window is looked up, so they end as "not
    // found" and not as a missing window.
    if (command != "is_visible" && command != "title" && command != "set_title" && command != "theme" &&
        command != "destroy")
        return false;
    const Json& p = call.payload;
    std::string label = call.window;
    if (p.is_object() && p.contains("label") && p["label"].is_string()) label = p["label"].get<std::string>();
    Window* w = window(label);
    if (w == nullptr) {
        call.resolver->reject_text(fmt::format("window not found: {}", label));
        return true;
    }
    if (command == "is_visible") {
        call.resolver->resolve(w->is_visible());
    } else if (command == "destroy") {
        // A page lets a close it was asked about go ahead. The windows outlive their pages (the
        // application ends through exit()), so the close ends as every close does: hidden.
        if (auto hidden = w->hide(); !hidden)
            call.resolver->reject_text(hidden.error());
        else
            call.resolver->resolve(nullptr);
    } else if (command == "title") {
        call.resolver->resolve(w->title());
    } else if (command == "theme") {
        // The window's own chrome is always light; the page follows the user's appearance choice.
        call.resolver->resolve("light");
    } else if (!p.is_object() || !p.contains("value") || !p["value"].is_string()) {
        // Only set_title comes this far: the first test let five commands through and the other
        // four have their own branches above.
        call.resolver->reject_text(
            texts::invalid_args("value", call.command, texts::missing_key(call.command, "value")));
    } else if (auto set = w->set_title(p["value"].get<std::string>()); !set) {
        call.resolver->reject_text(set.error());
    } else {
        call.resolver->resolve(nullptr);
    }
    return true;
}

void App::tell_store_damage(const StoreDamage& damage) {
    // An empty copy path is the sign that no copy was made; copy_error then holds the reason.
    const std::string kept =
        damage.copy.empty() ? fmt::format("No copy of it could be kept ({}).", damage.copy_error)
                            : fmt::format("A copy of the damaged file was kept at {}.", damage.copy.string());
    tell_user(*this,
              UserNotice{"Settings were reset",
                         fmt::format("Quorvantelix could not read {} ({}), so the settings it held are back "
                                     "to their defaults. {}",
                                     damage.file.string(), damage.why, kept)});
}

// Passes the door's events to the hook given to the builder; without a hook the event stays as it
// came.
void FrontDoorAccess::window_event(App& app, Window& window, WindowEvent& event) {
    if (app.window_event_) app.window_event_(app, window, event);
}

// Returns 1 when the door does not open, without an Exit event or plugin shutdown; otherwise the
// code given to exit(). After a restart that succeeds it does not return.
int App::run(RunEventHook on_run_event) {
    impl_->ui_thread = std::this_thread::get_id();

    // SIGTERM and SIGINT end the program through the same exit path as a quit.
    if (::pipe2(impl_->signal_pipe, O_CLOEXEC) == 0) {
        // Published before the handlers are installed, so the first signal already finds the pipe.
        // If pipe2() fails, this whole block is skipped and the handling of both signals stays as
        // it was.
        SIGNAL_PIPE_WRITE.store(impl_->signal_pipe[1]);
        struct sigaction sa {};
        sa.sa_handler = on_exit_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        // An ordinary thread may log and call exit(), which a signal handler may not. The loop
        // goes on after a signal; further ones reach exit(), which returns at once.
        impl_->signal_watcher = std::thread([this, fd = impl_->signal_pipe[0]] {
            unsigned char b = 0;
            while (true) {
                ssize_t n = ::read(fd, &b, 1);
                if (n < 0 && errno == EINTR) continue;
                // 0 means that the write end was closed, which the App destructor does to end this
                // thread.
                if (n <= 0) return;
                qv::log::debug(TARGET, "Signal {} received; exiting", static_cast<int>(b));
                exit(0);
            }
        });
    }

    if (auto opened = impl_->door->open(*this); !opened) {
        qv::log::error(TARGET, "Failed to open the application: {}", opened.error());
        std::fprintf(stderr, "Failed to open the application: %s\n", opened.error().c_str());
        return 1;
    }

    // Posted before run_loop() is entered, with the door already open, so the setup can use it.
    // Ready is reported only after the setup has succeeded.
    impl_->door->post([this, on_run_event] {
        if (setup_) {
            auto r = setup_(*this);
            if (!r) {
                qv::log::error(TARGET, "Setup failed: {}", r.error());
                std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
                std::fflush(stderr);
                // A program started from the desktop has no terminal: say it in a message box too.
                if (mode_ == Mode::Window)
                    if (auto* dialog = plugin<plugins::DialogPlugin>())
                        dialog->message("Quorvantelix could not start", r.error(), false);
                // Leaves without unwinding: no Exit event, no plugin shutdown and no wait for
                // tasks.
                std::_Exit(101);
            }
        }
        RunEvent ready{RunEvent::Kind::Ready, 0};
        if (on_run_event) on_run_event(*this, ready);
    });

    impl_->door->run_loop();

    // From here on the order is fixed: the Exit hook and the plugins still find the trays and an
    // open door, the trays go before the door that made them, and the door is closed after the
    // wait for tasks.
    RunEvent exit_event{RunEvent::Kind::Exit, impl_->exit_code.load()};
    if (on_run_event) on_run_event(*this, exit_event);
    for (auto& p : plugins_) p->shutdown(*this);
    {
        std::lock_guard lock(impl_->trays_mutex);
        impl_->trays.clear();
    }
    // Commands still running (a quit can come at any moment) finish before the door and the state
    // they use go away; one that does not end within the bound is left to the caller.
    if (!wait_for_tasks(EXIT_TASK_WAIT))
        qv::log::warn(TARGET, "{} command task(s) still running at exit", tasks_running());
    impl_->door->close();

    if (impl_->restart.load()) {
        // cargv points into these strings, so argv must stay unchanged until execv(). An empty
        // list gets a program name, so that the new process has an argv[0].
        std::vector<std::string> argv = args_;
        if (argv.empty()) argv.push_back("quorvantelix");
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        // execv() finds the end of the list by this null pointer.
        cargv.push_back(nullptr);
        // The lock of the single-instance plugin is closed on exec, so the new process takes it.
        ::execv("/proc/self/exe", cargv.data());
        // Reached only if execv() failed, as it does not return on success; the program then ends
        // normally with its exit code.
        qv::log::error(TARGET, "Restart failed: {}", std::strerror(errno));
    }
    return impl_->exit_code.load();
}

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    window_event_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
}
Builder& Builder::mode(Mode mode) {
    mode_ = mode;
    return *this;
}

expected<std::unique_ptr<App>, std::string> Builder::build(Context context) {
    // A mode set on the builder wins over the environment.
    const Mode mode = mode_.value_or(mode_from_environment());
    if (mode == Mode::Window && !window_door_installed())
        return unexpected(
            std::string("this program has no window; run it headless (QUORVANTELIX_HEADLESS=1)"));
    std::unique_ptr<App> app(new App(mode, std::move(context)));
    // The arguments, hooks and plugins are moved out of the builder, so one builder serves for one
    // build().
    app->args_ = std::move(args_);
    app->setup_ = std::move(setup_);
    app->window_event_ = std::move(window_event_);
    app->invoke_handler_ = std::move(invoke_handler_);
    for (const auto& pattern : app->context_.asset_scope) {
        std::string p = pattern;
        if (p.starts_with("$APPDATA")) {
            auto dir = app->paths_.app_data_dir();
            // Without a data folder only this pattern is left out; the others are still added.
            if (!dir) continue;
            p = dir->string() + p.substr(8);
        }
        app->asset_scope_.allow_pattern(std::move(p));
    }
    for (auto& p : plugins_) {
        // Added before init(), in the order of registration, so during its init() the app's list
        // holds this plugin and the earlier ones. The first failure ends the build and the
        // half-made app is destroyed.
        app->plugins_.push_back(std::move(p));
        if (auto r = app->plugins_.back()->init(*app); !r)
            return unexpected(fmt::format("plugin {} failed: {}", app->plugins_.back()->name(), r.error()));
    }
    // Runs after every plugin has been initialised, so these functions get an app with its plugins
    // ready.
    for (auto& s : states_) s(*app);
    return app;
}

}  // namespace qv::shell
