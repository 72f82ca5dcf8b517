#pragma once
// The re-transcription's three commands, over the batch jobs' services registered as managed state:
//   start_retranscription_command          {meetingId, meetingFolderPath, language?, model?, provider?}
//                                          -> {"meeting_id", "message"}
//   cancel_retranscription_command         {} -> null
//   is_retranscription_in_progress_command {} -> boolean
#include "shell/commands.hpp"

namespace qv::audio::retranscription {

void register_commands(shell::CommandTable& table);

}  // namespace qv::audio::retranscription
