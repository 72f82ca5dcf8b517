#pragma once
// The folders the program uses, resolved from the XDG environment (read at each call, so tests that
// point HOME and XDG_* elsewhere see their own folders).
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace qv::platform {

inline constexpr const char* APP_IDENTIFIER = "com.morvek.quorvantelix-v2";

// $HOME, if set and not empty.
std::optional<std::filesystem::path> home_dir();
// The user's data directory: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
// The user's configuration directory: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();
// The application data directory: user_data_dir()/com.morvek.quorvantelix-v2.
std::optional<std::filesystem::path> app_data_dir();
// The user's videos folder (XDG user dirs, else ~/Videos).
std::optional<std::filesystem::path> videos_dir();
// Runtime files: $XDG_RUNTIME_DIR, else "quorvantelix-<uid>" in the temporary folder, made 0700 when
// missing. That folder is refused unless it is a folder (no link) of this user's own that nobody else
// may enter (a shared temporary folder is anyone's to fill); the error says why.
qv::expected<std::filesystem::path, std::string> runtime_dir();

// The recognition engines' models folder, app_data_dir/"models", created with its parents when it
// is missing; a creation failure is the system's message.
qv::expected<std::filesystem::path, std::string> create_models_dir(const std::filesystem::path& app_data_dir);

}  // namespace qv::platform
