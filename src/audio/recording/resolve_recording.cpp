/*
 * Turns a meeting folder into the one audio file it holds by narrowing: the folder's spelling is
 * checked, its resolved form is matched against the resolved roots, then the folder is listed and
 * one candidate is picked. The pick is resolved and compared with the folder and the root again
 * before it is returned. An empty optional means that no recording was found, an error that the
 * request was refused.
 */
#include "audio/recording/resolve_recording.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace qv::audio::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 10> AUDIO_EXTENSIONS = {"mp4", "m4a", "wav", "mp3", "flac",
                                                               "ogg", "aac", "mkv", "webm", "wma"};

qv::unexpected<std::string> refuse() { return qv::unexpected(std::string(RECORDING_UNAVAILABLE)); }

// True when every component of `prefix` leads `path`, component by component.
bool leads(const fs::path& prefix, const fs::path& path) {
    // Comparing components rather than characters keeps "/rec" from leading "/recordings/m1",
    // while it does lead "/rec/m1". Equal paths pass too, so a caller that needs strictly inside
    // must test for equality itself.
    auto p = path.begin();
    for (auto it = prefix.begin(); it != prefix.end(); ++it, ++p)
        if (p == path.end() || *p != *it) return false;
    return true;
}

bool is_audio_name(const fs::path& name) {
    if (name.stem() != "audio") return false;
    std::string ext = name.extension().string();
    // A bare "audio" has no extension and "audio." has just the dot; both stop here. "audio.WAV"
    // goes on as "wav", but "Audio.wav" has already failed, since the stem is compared with its
    // case.
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), ext) != AUDIO_EXTENSIONS.end();
}

}  // namespace

qv::expected<std::optional<fs::path>, std::string> resolve_recording(const fs::path& folder,
                                                                     const std::vector<fs::path>& roots) {
    if (!folder.is_absolute()) return refuse();
    for (const auto& part : folder)
        if (part == "..") return refuse();

    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>{};
        return refuse();
    }

    std::optional<fs::path> root;
    for (const auto& r : roots) {
        if (!r.is_absolute()) continue;
        std::error_code rec;
        fs::path c = fs::canonical(r, rec);
        if (rec) continue;
        if (c != canonical && leads(c, canonical)) {
            root = std::move(c);
            break;
        }
    }
    if (!root) return refuse();
    if (!fs::is_directory(canonical, ec) || ec) return refuse();

    std::vector<fs::path> candidates;
    fs::directory_iterator it(canonical, ec);
    if (ec) return refuse();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return refuse();
        if (is_audio_name(it->path().filename())) candidates.push_back(it->path());
    }
    // A failed increment makes the iterator equal to the end and leaves the loop, so the error has
    // to be checked here as well.
    if (ec) return refuse();
    if (candidates.empty()) return std::optional<fs::path>{};

    std::sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
        const bool a_other = a.filename() != "audio.mp4";
        const bool b_other = b.filename() != "audio.mp4";
        if (a_other != b_other) return !a_other;
        return a < b;
    });
    const fs::path& chosen = candidates.front();
    const fs::file_status status = fs::symlink_status(chosen, ec);
    if (ec || !fs::is_regular_file(status)) return refuse();
    fs::path file = fs::canonical(chosen, ec);
    if (ec) return refuse();
    if (file.parent_path() != canonical || !leads(*root, file)) return refuse();
    return std::optional<fs::path>{std::move(file)};
}

}  // namespace qv::audio::recording
