/*
 * Registers commands by name and runs the calls made to them. dispatch looks the name up and goes
 * through run_guarded, at once for a UI command or inside a spawned task, so a standard exception
 * from a body becomes a logged rejection.
 */
#include "shell/commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace qv::shell {

namespace texts {
std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }
// `reason` can be another of these texts: without its key `meetingId`, get_meeting_audio is
// rejected with "invalid args `meetingId` for command `get_meeting_audio`: command
// get_meeting_audio missing required key meetingId".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}
std::string state_not_managed(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
        "command",
        key, command);
}
}  // namespace texts

void CommandTable::add_constant(std::string name, Json value) {
    // The stored value is passed without being moved out, because the same runner answers every
    // later call.
    insert(Command{std::move(name), Exec::Ui,
                   [value = std::move(value)](App&, Call& call) { call.resolver->resolve(value); }});
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) out.push_back(name);
    return out;
}

void CommandTable::insert(Command command) {
    // Checked first because emplace would keep the old entry and drop the new one without a word.
    if (commands_.contains(command.name)) {
        std::fprintf(stderr, "command %s registered twice\n", command.name.c_str());
        std::abort();
    }
    std::string name = command.name;
    commands_.emplace(std::move(name), std::move(command));
}

namespace {
void run_guarded(const Command& command, App& app, Call& call) {
    try {
        command.run(app, call);
    } catch (const std::exception& e) {
        qv::log::error("app_lib", "Command {} failed: {}", command.name, e.what());
        call.resolver->reject_text(e.what());
    }
}
}  // namespace

// For a task, true means only that it was handed to the run time: `call` has been moved from, and
// the caller must not use it again.
bool dispatch(const CommandTable& table, App& app, Call& call) {
    const Command* command = table.find(call.command);
    if (command == nullptr) return false;
    if (command->exec == Exec::Ui) {
        run_guarded(*command, app, call);
        return true;
    }
    // The table outlives every call: it is installed once and kept until the process ends.
    app.spawn(command->name,
              [command, &app, call = std::move(call)]() mutable { run_guarded(*command, app, call); });
    return true;
}

}  // namespace qv::shell
