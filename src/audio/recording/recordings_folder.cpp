#include "audio/recording/recordings_folder.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/paths.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {

fs::path get_default_recordings_folder() {
    if (auto videos = platform::videos_dir()) return *videos / RECORDINGS_FOLDER_NAME;
    if (auto home = platform::home_dir()) return *home / "Documents" / RECORDINGS_FOLDER_NAME;
    return fs::path(".") / RECORDINGS_FOLDER_NAME;
}

expected<void, std::string> ensure_recordings_directory(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(ec.message());
    log::info("app_lib::audio::recording_preferences", "Created recordings directory: {:?}", folder.string());
    return {};
}

}  // namespace qv::audio::recording
