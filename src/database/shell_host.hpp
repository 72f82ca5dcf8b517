#pragma once
// The DatabaseHost of the running program, over the window shell's application: its paths, its
// managed-state registry (AppState, first registration wins), its events, its file dialog, and
// xdg-open for showing folders.
#include <functional>

#include "database/host.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace qv::database {

class ShellDatabaseHost : public DatabaseHost {
public:
    using MemoryProbe = std::function<std::optional<std::uint64_t>()>;
    explicit ShellDatabaseHost(shell::App& app, MemoryProbe memory = {});

    expected<std::filesystem::path, std::string> app_data_dir() override;
    bool manage_app_state(std::shared_ptr<state::AppState> state) override;
    std::shared_ptr<state::AppState> app_state() override;
    expected<void, std::string> emit(std::string_view event, const Json& payload) override;
    expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
    std::optional<std::filesystem::path> pick_file(std::string_view filter_name,
                                                   std::string_view extension) override;
    expected<std::string, std::string> recommended_summary_model() override;

private:
    shell::App& app_;  // the application outlives every host made over it
    MemoryProbe memory_;
};

// Registers the database family's commands: check_first_launch, import_and_initialize_database,
// initialize_fresh_database and the six location commands.
void register_commands(shell::CommandTable& table);

}  // namespace qv::database
