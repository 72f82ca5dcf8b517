#pragma once
// The UI commands of the streaming recognition server: voxtral_prepare and voxtral_status.
namespace qv::shell {
class CommandTable;
}

namespace qv::voxtral_engine {

void register_commands(qv::shell::CommandTable& table);

}  // namespace qv::voxtral_engine
