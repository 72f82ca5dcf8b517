#pragma once
// The Deep pass's and Duvo+'s commands, over the DeepTranscriptServices registered as managed state:
//   start_deep_transcript   {meetingId, tier?: "deep" | "plus", cloudConsent} -> null
//   cancel_deep_transcript  {} -> null
//   get_deep_transcript     {meetingId} -> {run, lines, running}
//   clear_deep_transcript   {meetingId} -> null
//   get_deep_plus_settings  {} -> {enabled, endpoint, api_key (masked), tls_fingerprint, model}
//   save_deep_plus_settings {settings} -> null
//   test_deep_plus          {} -> "Duvo+ server reached, certificate matches, model answered in 1.2 s."
//   deep_plus_ready         {} -> boolean
#include "shell/commands.hpp"

namespace qv::audio::deep_transcript {

void register_commands(shell::CommandTable& table);

}  // namespace qv::audio::deep_transcript
