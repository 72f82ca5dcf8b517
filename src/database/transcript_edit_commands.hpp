#pragma once
// The transcript-edit commands: bodies over the database state, answering the UI's JSON or its
// error text.
#include <string>
#include <vector>

#include "database/app_state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::database::transcript_edit_commands {

expected<Json, std::string> transcript_list_edits(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> transcript_set_text(state::AppState& state, const std::string& meeting_id,
                                                const std::string& transcript_id, const std::string& text);
expected<Json, std::string> transcript_set_hidden(state::AppState& state, const std::string& meeting_id,
                                                  const std::vector<std::string>& transcript_ids,
                                                  bool hidden);
expected<Json, std::string> transcript_revert_edits(state::AppState& state, const std::string& meeting_id,
                                                    const std::vector<std::string>& transcript_ids);

}  // namespace qv::database::transcript_edit_commands

namespace qv::shell {
class CommandTable;
}

namespace qv::database::transcript_edit_commands {
// Registers the four commands (tasks over the managed AppState).
void register_commands(shell::CommandTable& table);
}  // namespace qv::database::transcript_edit_commands
