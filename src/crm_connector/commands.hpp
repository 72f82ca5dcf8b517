#pragma once
// The ten CRM connector commands. Those that touch the database take AppState, so the dispatcher
// refuses them before the database exists; all take the connector state.
namespace qv::shell {
class CommandTable;
}

namespace qv::crm_connector {
void register_commands(shell::CommandTable& table);
}  // namespace qv::crm_connector
