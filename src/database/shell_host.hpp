#pragma once
// The DatabaseHost of the running program, over the window shell's application: its paths, its
// managed-state registry (AppState, first registration wins), its events, its file dialog,
// xdg-open for showing folders, and the recommended summary model of the family that chooses it.
#include <functional>

#include "database/host.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace qv::database {

class ShellDatabaseHost : public DatabaseHost {
public:
    // The family above the database that recommends the default summary model; without one the
    // recommendation fails (and the fresh database falls back to the smallest model).
    using SummaryModelChooser = std::function<std::string(shell::App&)>;
    explicit ShellDatabaseHost(shell::App& app, SummaryModelChooser chooser = {});

    expected<std::filesystem::path, std::string> app_data_dir() override;
    bool manage_app_state(std::shared_ptr<state::AppState> state) override;
    std::shared_ptr<state::AppState> app_state() override;
    expected<void, std::string> emit(std::string_view event, const Json& payload) override;
    expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
    std::optional<std::filesystem::path> pick_file(std::string_view filter_name,
                                                   std::string_view extension) override;
    expected<std::string, std::string> recommended_summary_model() override;
    void tell_user(const std::string& title, const std::string& message) override;

private:
    shell::App& app_;  // the application outlives every host made over it
    SummaryModelChooser chooser_;
};

// Registers the database family's commands: check_first_launch, import_and_initialize_database,
// initialize_fresh_database and the six location commands; `chooser` names the default summary
// model of a fresh database.
void register_commands(shell::CommandTable& table, ShellDatabaseHost::SummaryModelChooser chooser);

}  // namespace qv::database
