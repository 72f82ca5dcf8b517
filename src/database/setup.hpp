#pragma once
// The database step of the application's start-up and of its exit clean-up.
//
// Start-up: when morquel_tavrine.sqlite exists in the application data directory it is opened,
// migrated and registered as AppState (a failure is returned and stops the program); otherwise the
// run is a first launch: nothing is created, and "first-launch-detected" is emitted after a delay.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "database/host.hpp"
#include "database/manager.hpp"
#include "database/pool.hpp"
#include "rt/timer.hpp"

namespace qv::database {

inline constexpr const char* SETUP_LOG_TARGET = "app_lib::database::setup";
inline constexpr std::chrono::milliseconds FIRST_LAUNCH_EVENT_DELAY{500};
// How long the exit waits for connections still in use before it closes the pool anyway.
inline constexpr std::chrono::milliseconds EXIT_CONNECTION_WAIT{5000};

// True when the path names any file-system entry; a path that cannot be examined counts as missing.
bool database_file_exists(const std::filesystem::path& path);

// The first launch's delayed "first-launch-detected", kept by the application: the exit clean-up
// cancels it, so it never fires into an application that is going away.
struct FirstLaunchNotice {
    rt::TimerHandle timer;
};

// On a first launch, the timer of the delayed event; otherwise an empty handle.
expected<rt::TimerHandle, std::string> initialize_database_on_startup(
    const std::shared_ptr<DatabaseHost>& host,
    std::chrono::milliseconds first_launch_delay = FIRST_LAUNCH_EVENT_DELAY, PoolOptions options = {});

// Registers the freshly opened database as AppState unless one is registered already (true when
// it was); what the opening found for the user is told through the host first. Before that, summary jobs that
// a previous run left pending are ended as interrupted: no job of this run can have started yet.
bool register_opened_database(DatabaseHost& host, DatabaseManager manager);

// The exit clean-up's database step: checkpoint and close when AppState exists, else a warning.
void cleanup_database_on_exit(DatabaseHost& host, std::chrono::milliseconds wait = EXIT_CONNECTION_WAIT);

}  // namespace qv::database
