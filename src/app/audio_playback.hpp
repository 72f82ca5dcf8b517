#pragma once
// The meeting details page's audio: the meeting's audio file, checked to lie in a recordings folder
// and granted to the asset protocol, so the page's player can load exactly that one file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace app_lib::audio_playback {

// The path of the meeting's audio file, or null; every failure is the one refusal text.
qv::expected<qv::Json, std::string> get_meeting_audio(qv::database::Pool& pool, qv::shell::AssetScope& scope,
                                                      const std::vector<std::filesystem::path>& roots,
                                                      const std::string& meeting_id);

void register_commands(qv::shell::CommandTable& table);

}  // namespace app_lib::audio_playback
