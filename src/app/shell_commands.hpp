#pragma once
// The shell's own small commands: system settings panes, the microphone probe, the level meter's
// switches, reading an audio file, saving a transcript, and the language preference the recognition
// engines read. The system-audio permission and active-output commands sit beside them.
//
// Files named by the page are read only inside a meeting folder the program made in one of the
// recordings folders, and written only directly in one, under a name that is none of the folder's
// own files; or anywhere when a file dialog of this run answered with exactly that path.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_panes.hpp"
#include "shell/commands.hpp"
#include "shell/plugins.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace app_lib {

// The folders page-named files may be in, and the dialog that may have chosen one (may be null).
struct FileAccess {
    std::vector<std::filesystem::path> roots;
    const qv::shell::plugins::DialogPlugin* dialog = nullptr;
};
enum class FileUse { Read, Write };
// The path to use for `requested`, or why it is refused.
qv::expected<std::filesystem::path, std::string> permitted_path(const FileAccess& access,
                                                                const std::string& requested, FileUse use);

qv::expected<void, std::string> open_system_settings(qv::platform::SettingsPanes& panes, const std::string& pane);
// read_audio_file answers a file's bytes as one JSON array of numbers, built and sent whole on the UI
// thread (several times the file's size in memory), so it takes files up to this size only.
inline constexpr std::size_t MAX_AUDIO_FILE_BYTES = 2u << 20;
inline constexpr const char* TOO_LARGE_AUDIO_FILE = "the file is larger than 2 MiB";
qv::expected<qv::Json, std::string> read_audio_file(const FileAccess& access, const std::string& path);
qv::expected<void, std::string> save_transcript(const FileAccess& access, const std::string& path,
                                                const std::string& content);
// Replaces the process-wide language preference, unvalidated.
qv::expected<void, std::string> set_language_preference(std::string language);

void register_shell_commands(qv::shell::CommandTable& table);

}  // namespace app_lib
