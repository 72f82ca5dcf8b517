/*
 * Carries the DatabaseHost calls over to the window shell's application and binds the database
 * commands to its command table. A host holds only a reference to the application and an optional
 * chooser, so the command handlers can build a fresh one for each call; what must last between
 * commands lives in the application's registry, reached through manage_app_state and app_state.
 * Commands that work on a path alone call their function without a host.
 */
#include "database/shell_host.hpp"

#include "database/commands.hpp"
#include "platform/desktop_opener.hpp"
#include "shell/plugins.hpp"
#include "shell/user_notices.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::database {

ShellDatabaseHost::ShellDatabaseHost(shell::App& app, SummaryModelChooser chooser)
    : app_(app), chooser_(std::move(chooser)) {}

expected<fs::path, std::string> ShellDatabaseHost::app_data_dir() { return app_.path().app_data_dir(); }

bool ShellDatabaseHost::manage_app_state(std::shared_ptr<state::AppState> state) {
    return app_.manage_if_absent<state::AppState>(std::move(state));
}

std::shared_ptr<state::AppState> ShellDatabaseHost::app_state() { return app_.try_state<state::AppState>(); }

// A normal return from the shell's emit counts as success, so this host hands no error text to its
// callers.
expected<void, std::string> ShellDatabaseHost::emit(std::string_view event, const Json& payload) {
    app_.emit(std::string(event), payload);
    return {};
}

expected<void, std::string> ShellDatabaseHost::open_folder(const fs::path& folder) {
    return platform::open_with_desktop(folder.string());
}

std::optional<fs::path> ShellDatabaseHost::pick_file(std::string_view filter_name,
                                                     std::string_view extension) {
    return shell::plugins::pick_one_file(app_, {std::string(filter_name), {std::string(extension)}});
}

expected<std::string, std::string> ShellDatabaseHost::recommended_summary_model() {
    // Calling an empty std::function would throw std::bad_function_call; the check turns that case
    // into an ordinary error.
    if (!chooser_) return unexpected(std::string("no summary model chooser"));
    return chooser_(app_);
}

void ShellDatabaseHost::tell_user(const std::string& title, const std::string& message) {
    shell::tell_user(app_, shell::UserNotice{title, message});
}

void register_commands(shell::CommandTable& t, ShellDatabaseHost::SummaryModelChooser chooser) {
    using shell::App;
    using shell::app_handle;
    using shell::arg;
    using shell::Exec;
    using shell::path_arg;
    // A command that runs `command` on the app's host.
    const auto on_host = [](auto command) {
        // The handler keeps its own copy of `command`, while the host lives only for the one call,
        // so a command must not hold on to it. No chooser is passed, so recommended_summary_model
        // fails on a host made here.
        return [command](App& app) {
            ShellDatabaseHost host(app);
            return command(host);
        };
    };

    shell::register_user_notice_commands(t);
    t.add("check_first_launch", Exec::Task, on_host(commands::check_first_launch), app_handle());
    t.add(
        "import_and_initialize_database", Exec::Task,
        [](App& app, std::string legacy_db_path) {
            ShellDatabaseHost host(app);
            return commands::import_and_initialize_database(host, legacy_db_path);
        },
        app_handle(), path_arg<std::string>("legacyDbPath"));
    // `chooser` is captured by value because the handler is called after register_commands has
    // returned. Of the handlers here, only this one gives its host a chooser.
    t.add(
        "initialize_fresh_database", Exec::Task,
        [chooser](App& app) {
            ShellDatabaseHost host(app, chooser);
            return commands::initialize_fresh_database(host);
        },
        app_handle());
    t.add("get_database_directory", Exec::Task, on_host(commands::get_database_directory), app_handle());
    t.add("open_database_folder", Exec::Task, on_host(commands::open_database_folder), app_handle());
    t.add(
        "check_homebrew_database", Exec::Task,
        [](std::string path) { return expected<Json, std::string>(commands::check_homebrew_database(path)); },
        path_arg<std::string>("path"));
    t.add("check_default_legacy_database", Exec::Task, on_host(commands::check_default_legacy_database),
          app_handle());
    t.add("select_legacy_database_path", Exec::Task, on_host([](DatabaseHost& host) {
              return expected<Json, std::string>(commands::select_legacy_database_path(host));
          }),
          app_handle());
    t.add(
        "detect_legacy_database", Exec::Task,
        [](std::string selected_path) {
            return expected<Json, std::string>(commands::detect_legacy_database(selected_path));
        },
        path_arg<std::string>("selectedPath"));
}

}  // namespace qv::database
