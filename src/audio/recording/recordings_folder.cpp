/*
 * Picks the default place for recordings, refuses folders that must not hold them, creates the
 * folder, and closes meeting folders already in it to other users. Creating a folder does not run
 * the refusal check, so a caller that needs it makes that call first.
 */
#include "audio/recording/recordings_folder.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <system_error>

#include "audio/recording/meeting_folder.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {

fs::path get_default_recordings_folder() {
    if (auto videos = platform::videos_dir()) return *videos / RECORDINGS_FOLDER_NAME;
    if (auto home = platform::home_dir()) return *home / "Documents" / RECORDINGS_FOLDER_NAME;
    return fs::path(".") / RECORDINGS_FOLDER_NAME;
}

namespace {

// Trees of the system itself: no user folder lies in them.
constexpr std::array<std::string_view, 16> SYSTEM_TREES = {
    "/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
    "/opt", "/proc", "/run", "/sbin", "/srv", "/sys",   "/usr",   "/var"};

// Compares whole path elements, not text: "/usr/local" and "/usr" itself are inside "/usr",
// "/usrdata" is not.
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // Follows links in the part that exists and keeps the rest as text, so a folder not yet
    // created can be checked too.
    fs::path out = fs::weakly_canonical(path, ec);
    if (ec) out = path;
    out = out.lexically_normal();
    // A trailing slash leaves an empty last element. Without this step "/home/u/" would not match
    // the home folder "/home/u".
    if (out.filename().empty() && out != out.root_path()) out = out.parent_path();
    return out;
}

}  // namespace

std::optional<std::string> unsafe_recordings_folder(const fs::path& folder) {
    if (!folder.is_absolute()) return fmt::format("{:?} is not an absolute path", folder.string());
    const fs::path real = resolved(folder);
    if (real == real.root_path() || real.parent_path() == real.root_path())
        return fmt::format("{:?} is a system folder", folder.string());
    // The home folder is the inner path here: with home "/home/u", the folder "/home/u" is refused
    // and "/home/u/Videos" passes.
    if (auto home = platform::home_dir(); home && inside(resolved(*home), real))
        return fmt::format("{:?} holds the home folder", folder.string());
    for (std::string_view tree : SYSTEM_TREES)
        if (inside(real, fs::path(tree))) return fmt::format("{:?} is a system folder", folder.string());
    return std::nullopt;
}

expected<void, std::string> ensure_recordings_directory(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return {};
    // A folder made here holds the user's meetings alone; the folders above it are the user's.
    if (auto made = fsx::create_private_folder(folder); !made) return unexpected(made.error().message());
    log::info("app_lib::audio::recording_preferences", "Created recordings directory: {:?}", folder.string());
    return {};
}

std::size_t make_recorded_meetings_private(const fs::path& folder) {
    std::size_t seen = 0;
    std::error_code ec;
    // An error while opening or reading the folder ends the loop without throwing, and the count
    // reached so far is returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A link is never followed: what it points at is not a folder the program made here.
        std::error_code entry_ec;
        if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec) || !is_meeting_folder(it->path()))
            continue;
        fsx::tighten_tree(it->path());
        ++seen;
    }
    return seen;
}

}  // namespace qv::audio::recording
