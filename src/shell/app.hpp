#pragma once
// The window shell's application: built once by app_lib::run, alive until the process ends.
//
//   auto app = shell::Builder()
//       .plugin(shell::plugins::single_instance(on_second_launch))
//       ...
//       .manage(std::make_shared<Foo>())
//       .setup([](shell::App& app) -> qv::expected<void, std::string> { ...; return {}; })
//       .on_window_event(...)
//       .invoke_handler([table](shell::App& app, shell::Call& call) { return dispatch(*table, app, call); })
//       .build(std::move(context));
//   return (*app)->run(on_run_event);
//
// Two front doors share this core: the window mode (GTK with a WebKitGTK view) and the headless
// mode (a loopback HTTP server), chosen at build: headless when QUORVANTELIX_HEADLESS=1 or no display.
//
// The page side, the same in both modes: window.__QUORVANTELIX_INTERNALS__ with
//   invoke(cmd, args) -> Promise of the result; rejects with the rejection value (a string)
//   listen(event, handler) -> Promise of an unlisten function; handler gets {event, payload}
//   emit(event, payload)   -> to every page and to the core's listeners
//   convertFileSrc(path)   -> the asset-protocol URL of a local file inside the asset scope
// Plugin commands pages may invoke: "plugin:event|emit" {event, payload};
// "plugin:store|load" {path} -> rid, then get ([value, exists]) / set / has / delete / clear /
// reset / keys / values / entries / length / reload / save, each with {rid} or {path} and key/value;
// "plugin:dialog|open|save|message|ask|confirm"; "plugin:notification|notify|is_permission_granted|
// request_permission"; "plugin:process|exit|restart"; "plugin:app|version|name|identifier";
// "plugin:path|resolve_directory" {directory: 14}; "plugin:resources|close".
// File drops reach pages as "quorvantelix://drag-enter", "quorvantelix://drag-leave" and
// "quorvantelix://drag-drop" ({paths, position}).
// Headless routes: GET / and the pages, POST /ipc/<command>, GET /events (Server-Sent Events of
// {"event", "payload"}), GET /asset/<percent-encoded path>.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/state.hpp"
#include "shell/store.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace qv::shell {

class App;
class FrontDoor;

// A plugin of the shell. Plugins are initialised in the order they were added, before the front
// door opens; each answers the page's calls of the form "plugin:<name>|<command>".
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual expected<void, std::string> init(App& app) = 0;
    // Handles "plugin:<name>|<command>"; false when it has no such command.
    virtual bool handle(App& app, const std::string& command, Call& call) = 0;
    // Called on the UI thread after the exit clean-up, before the process ends.
    virtual void shutdown(App&) {}
};

using SetupHook = std::function<expected<void, std::string>(App&)>;
using WindowEventHook = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHook = std::function<void(App&, RunEvent&)>;
// Answers true when it has taken the call (and will answer it), false for an unknown name.
using InvokeHandler = std::function<bool(App&, Call&)>;

enum class Mode { Window, Headless };

// Headless when QUORVANTELIX_HEADLESS=1 or no display is present.
Mode mode_from_environment();

class PathResolver {
public:
    // $XDG_DATA_HOME/com.morvek.quorvantelix-v2 (created on demand by callers).
    expected<std::filesystem::path, std::string> app_data_dir() const;
    // <prefix>/share/quorvantelix of the installed binary; in a build tree, its own share/quorvantelix.
    expected<std::filesystem::path, std::string> resource_dir() const;
    // $XDG_RUNTIME_DIR, else a folder of the user's own in the temporary folder (checked).
    expected<std::filesystem::path, std::string> runtime_dir() const;
};

// Files the asset protocol may serve: the configured globs plus files granted at run time.
class AssetScope {
public:
    void allow_pattern(std::string pattern);
    void allow_file(const std::filesystem::path& file);
    bool is_allowed(const std::filesystem::path& file) const;

private:
    mutable std::mutex mutex_;  // guards patterns_, files_
    std::vector<std::string> patterns_;
    std::vector<std::filesystem::path> files_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Mode mode() const { return mode_; }
    const Context& context() const { return context_; }

    // Managed state. manage<T> registers T once; a second registration of T is a programming
    // error and stops the program. manage_if_absent<T> keeps the first object and answers false.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        if (!state_.insert<T>(std::move(value))) fatal_state("registered twice", typeid(T).name());
    }
    template <class T>
    bool manage_if_absent(std::shared_ptr<T> value) {
        return state_.insert<T>(std::move(value));
    }
    // The state T; looking it up before it is registered is a programming error.
    template <class T>
    std::shared_ptr<T> state() const {
        auto found = state_.find<T>();
        if (!found) fatal_state("looked up before it was registered", typeid(T).name());
        return found;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return state_.find<T>();
    }

    // Sends `event` to every page and to the internal listeners of that name.
    void emit(const std::string& event, const Json& payload);
    ListenHandle listen(const std::string& event, EventHandler handler);

    const PathResolver& path() const { return paths_; }
    AssetScope& asset_scope() { return asset_scope_; }

    // Key-value store files (the store plugin).
    expected<std::shared_ptr<Store>, std::string> store(const std::string& name);

    // Posts `fn` to the UI thread (the GTK main loop, or the headless loop). Runs it at once when
    // called on the UI thread.
    void run_on_ui(std::function<void()> fn);
    // Posts `fn` to the UI thread even when called there (it runs after the current work).
    void post_to_ui(std::function<void()> fn);
    bool on_ui_thread() const;

    // Runs `fn` as a named task on the run time. The app counts it until it ends: the exit and the
    // destructor wait up to EXIT_TASK_WAIT for those still running.
    void spawn(std::string name, std::function<void()> fn);
    static constexpr std::chrono::milliseconds EXIT_TASK_WAIT{5000};
    // True once every spawned task has ended; false when `limit` passed first.
    bool wait_for_tasks(std::chrono::milliseconds limit);
    std::size_t tasks_running() const;

    // The window with `label`, or null.
    Window* window(const std::string& label);
    // Creates the tray icon; one per id.
    expected<Tray*, std::string> create_tray(TrayConfig config);
    Tray* tray(const std::string& id);

    // Ends the event loop; the exit run event and the plugins' shutdown follow, then the process
    // ends with `code`. Safe from any thread and from signal watchers.
    void exit(int code);
    // Like exit(0), then starts the program again with the same arguments.
    void restart();
    // In headless mode, a fresh one-use address for another browser (the line the program prints
    // at its start, with a token of its own); empty in window mode. Safe from any thread.
    std::string new_launch_address();

    // Runs the application until it ends; returns the exit status.
    int run(RunEventHook on_run_event = {});

    // The handle a front door uses to deliver a page's call. Answers on any thread.
    void invoke(Call call);
    // Front doors register for events.
    using PageSink = std::function<void(const std::string& event, const Json& payload)>;

    // The plugin of the given kind, or null.
    template <class P>
    P* plugin() {
        for (auto& p : plugins_)
            if (auto* found = dynamic_cast<P*>(p.get())) return found;
        return nullptr;
    }

    // Command-line arguments the program was started with.
    const std::vector<std::string>& args() const { return args_; }

private:
    friend class Builder;
    struct Impl;
    App(Mode mode, Context context);
    // Tells the user that a store file was reset, and where its copy is.
    void tell_store_damage(const StoreDamage& damage);
    [[noreturn]] static void fatal_state(const char* what, const char* type);
    void handle_invoke_on_ui(Call& call);
    bool handle_core_plugin(const std::string& plugin, const std::string& command, Call& call);
    bool handle_window_plugin(const std::string& command, Call& call);

    Mode mode_;
    Context context_;
    StateRegistry state_;
    std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
    PathResolver paths_;
    AssetScope asset_scope_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::string> args_;
    SetupHook setup_;
    WindowEventHook window_event_;
    InvokeHandler invoke_handler_;
    std::unique_ptr<Impl> impl_;
    friend class FrontDoor;
    friend struct FrontDoorAccess;
};

class Builder {
public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.push_back([value = std::move(value)](App& app) mutable { app.manage<T>(std::move(value)); });
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& args(std::vector<std::string> args);
    // Forces a mode (tests); otherwise mode_from_environment().
    Builder& mode(Mode mode);

    // Builds the application: initialises the plugins in order (the single-instance plugin may end
    // this process here), registers the state and prepares the front door.
    expected<std::unique_ptr<App>, std::string> build(Context context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::function<void(App&)>> states_;
    SetupHook setup_;
    WindowEventHook window_event_;
    InvokeHandler invoke_handler_;
    std::vector<std::string> args_;
    std::optional<Mode> mode_;
};

}  // namespace qv::shell
