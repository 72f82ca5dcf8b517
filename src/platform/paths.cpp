/*
 * Works out the user's folders from environment variables, with a default below the home folder
 * when an XDG variable gives none. The functions build on each other: the videos lookup reads a
 * file in the configuration folder, and the application folder extends the data folder. An empty
 * result means that the home folder was needed and is unknown. Only the runtime and models
 * functions create folders and report errors as text; the others return paths without checking
 * that they exist.
 */
#include "platform/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::platform {
namespace {

std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so the caller's default applies.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}

// Reads XDG_VIDEOS_DIR from user-dirs.dirs ("$HOME/Videos" form), as xdg-user-dir does.
std::optional<fs::path> xdg_user_dir(const char* key) {
    auto config = user_config_dir();
    auto home = home_dir();
    if (!config || !home) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    // The "=" keeps a longer key that starts with the same letters from matching.
    std::string prefix = std::string(key) + "=";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(prefix)) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // Cutting the five characters of "$HOME" from "$HOME/Videos" leaves "/Videos". The leading
        // slash has to go as well, since joining an absolute path would replace the home folder
        // instead of extending it.
        if (value.starts_with("$HOME")) return *home / fs::path(value.substr(5)).relative_path();
        // Other relative values are skipped, and the search goes on with the next line.
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() { return env_dir("HOME"); }

std::optional<fs::path> user_data_dir() {
    if (auto d = env_dir("XDG_DATA_HOME")) return d;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> user_config_dir() {
    if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
    auto d = user_data_dir();
    if (!d) return std::nullopt;
    return *d / APP_IDENTIFIER;
}

std::optional<fs::path> videos_dir() {
    if (auto d = xdg_user_dir("XDG_VIDEOS_DIR")) return d;
    if (auto h = home_dir()) return *h / "Videos";
    return std::nullopt;
}

qv::expected<fs::path, std::string> runtime_dir() {
    if (auto d = env_dir("XDG_RUNTIME_DIR")) return *d;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    const fs::path dir = temp / ("quorvantelix-" + std::to_string(::getuid()));
    // A folder left by an earlier run is fine at this point; the checks below decide whether it
    // can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return qv::unexpected(
            fmt::format("cannot make the runtime folder {}: {}", dir.string(), std::strerror(errno)));
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder shows up as a link and fails the
    // folder test.
    if (::lstat(dir.c_str(), &st) != 0)
        return qv::unexpected(
            fmt::format("cannot read the runtime folder {}: {}", dir.string(), std::strerror(errno)));
    // The mask 077 covers all rights of group and others: 0700 leaves 0 and passes, while 0750
    // leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return qv::unexpected(
            fmt::format("the runtime folder {} is not this user's own (another owner, a link, or open to "
                        "others); remove it or set XDG_RUNTIME_DIR",
                        dir.string()));
    return dir;
}

qv::expected<fs::path, std::string> create_models_dir(const fs::path& app_data_dir) {
    const fs::path models = app_data_dir / "models";
    if (auto made = qv::fsx::make_private_folder(models); !made)
        return qv::unexpected(made.error().message());
    return models;
}

}  // namespace qv::platform
