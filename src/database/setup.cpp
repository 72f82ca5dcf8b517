/*
 * Opens an existing database at start-up and closes it at exit, or leaves everything undone on a
 * first launch. The start-up path looks for the database file, opens it through DatabaseManager
 * and passes the manager to register_opened_database, which wraps it in the AppState that the exit
 * step later gets from the same host. Without the file no manager is made here; if none is
 * registered later either, the exit step only logs.
 */
#include "database/setup.hpp"

#include "database/repositories/summary.hpp"
#include "rt/timer.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {
constexpr const char* TARGET = SETUP_LOG_TARGET;
}

void DatabaseHost::tell_user(const std::string& title, const std::string& message) {
    log::warn(TARGET, "{}: {}", title, message);
}

// symlink_status does not follow links, so a link whose target is gone still counts as existing:
// start-up then tries to open it instead of taking the run for a first launch.
bool database_file_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

bool register_opened_database(DatabaseHost& host, DatabaseManager manager) {
    // The notices go out before the check below, so the user gets them even when this manager is
    // then dropped because a state is registered already.
    for (const auto& notice : manager.notices()) host.tell_user(notice.title, notice.message);
    if (host.app_state()) return false;
    // A failure here is only logged and registration goes on. It borrows the manager's pool, so it
    // has to come before the move into AppState.
    if (auto ended =
            repositories::summary::SummaryProcessesRepository::fail_interrupted_processes(manager.pool());
        !ended)
        log::error(TARGET, "Failed to end interrupted summary jobs: {}", ended.error().to_string());
    return host.manage_app_state(std::make_shared<state::AppState>(std::move(manager)));
}

expected<rt::TimerHandle, std::string> initialize_database_on_startup(
    const std::shared_ptr<DatabaseHost>& host, std::chrono::milliseconds first_launch_delay,
    PoolOptions options) {
    auto dir = host->app_data_dir();
    if (!dir) return unexpected(std::string("failed to get app data dir"));
    // The data folder holds the database and the settings: its owner's alone. A first launch
    // creates nothing here; the folder is made private when it is made.
    std::error_code ec;
    if (fs::is_directory(*dir, ec)) {
        if (auto made = fsx::make_private_folder(*dir); !made)
            log::warn(TARGET, "Could not make the data folder private: {}", made.error().message());
    }
    const fs::path database = DatabasePaths::in(*dir).database;

    if (database_file_exists(database)) {
        auto manager = DatabaseManager::open_in(*dir, options);
        if (!manager)
            return unexpected("Failed to initialize database manager: " + manager.error().to_string());
        register_opened_database(*host, std::move(*manager));
        log::info(TARGET, "Database initialized successfully");
        return rt::TimerHandle();
    }

    log::info(TARGET, "First launch detected - will notify window when ready");
    // Holds its own reference to the host, so the event goes out whatever happens to the caller.
    return rt::timer().after(first_launch_delay, [host] {
        if (auto r = host->emit("first-launch-detected", Json(nullptr)); !r) {
            log::error(TARGET, "Failed to emit first-launch-detected event: {}", r.error());
            return;
        }
        log::info(TARGET, "Emitted first-launch-detected after delay");
    });
}

void cleanup_database_on_exit(DatabaseHost& host, std::chrono::milliseconds wait) {
    auto state = host.app_state();
    if (!state) {
        log::warn("app_lib", "AppState not available for database cleanup (likely first launch)");
        return;
    }
    log::info("app_lib", "Starting database cleanup...");
    state->db_manager.cleanup(wait);
    log::info("app_lib", "Database cleanup completed successfully");
}

}  // namespace qv::database
