#pragma once
// What the database start-up and commands need from the application around them: the application
// data directory, the managed AppState slot, events, the folder viewer, the file dialog and the
// recommended built-in summary model. The window shell provides the real one; tests a fake.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/app_state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::database {

class DatabaseHost {
public:
    virtual ~DatabaseHost() = default;

    // The application data directory, or the platform's reason why there is none.
    virtual expected<std::filesystem::path, std::string> app_data_dir() = 0;

    // Registers `state` unless an AppState is already registered; true when `state` was stored.
    virtual bool manage_app_state(std::shared_ptr<state::AppState> state) = 0;
    // The registered AppState, or null during a first launch.
    virtual std::shared_ptr<state::AppState> app_state() = 0;

    // Emits `event` with `payload` to every page and internal listener.
    virtual expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;

    // Shows `folder` in the desktop's file manager without waiting for it.
    virtual expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;

    // Asks the user for one file admitted by the filter `filter_name` with extension `extension`;
    // nothing when the user cancels (or no dialog can be shown).
    virtual std::optional<std::filesystem::path> pick_file(std::string_view filter_name,
                                                           std::string_view extension) = 0;

    // The recommended built-in summary model for this machine, or the reason it could not be chosen.
    virtual expected<std::string, std::string> recommended_summary_model() = 0;

    // Tells the user what the opening found (a damaged journal set aside), in the window too. The
    // base only logs it.
    virtual void tell_user(const std::string& title, const std::string& message);
};

}  // namespace qv::database
