/*
 * Makes the folder that holds one meeting, recognises such folders later, and replaces their
 * metadata.json. create_meeting_folder appends a minute stamp and a UUID to the cleaned name, and
 * is_meeting_folder matches that fixed-width ending from the right, so a change to either form
 * must be made in both. resolve_meeting_folder turns a path from a caller into a resolved one
 * directly below a recordings root. Creating, resolving and writing report failure as text in the
 * returned expected.
 */
#include "audio/recording/meeting_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <system_error>

#include "audio/recording/file_write.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::recording_saver";

// Splits the time into whole days and the rest of the day, then drops the seconds: 09:07:59 on 5
// March 2024 gives "2024-03-05_09-07". The zero padding keeps the width constant, which
// is_meeting_folder depends on.
std::string minute_stamp(timefmt::TimePoint t) {
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - days)};
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count());
}

}  // namespace

Json to_json(const MeetingMetadata& m) { return fields::to_json(m); }

std::string rfc3339(timefmt::TimePoint t) { return timefmt::db_stamp(t); }

std::string new_uuid_v4() {
    std::random_device rd;
    unsigned char b[16];
    for (size_t i = 0; i < 16; i += 4) {
        std::uint32_t r = rd();
        std::memcpy(b + i, &r, 4);
    }
    // Byte 6 keeps its low four bits and gets version 4 in the high ones (0xAB becomes 0x4B); byte
    // 8 keeps its low six bits and gets the variant bits 10 (0xFF becomes 0xBF).
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go in before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18
        // and 23, where is_meeting_folder looks for them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// Replaces first and trims second, so a control character that is also white space has already
// become "_" and stays at the ends. With " a:b " the text becomes " a_b ", characters 1 to 3
// remain, and the result is "a_b".
std::string sanitize_filename(std::string_view name) {
    std::string replaced;
    std::vector<std::pair<size_t, std::uint32_t>> starts;  // byte offset and scalar of each character
    for (const auto& ch : unicode::code_points(name)) {
        // A byte that is not UTF-8 stays as it is and is neither forbidden nor white space.
        const std::uint32_t cp = ch.c < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ch.c);
        bool forbidden = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' ||
                         cp == '?' || cp == '\\' || cp == '|' || fsx::is_control(cp);
        // The offset is taken before the character is appended, so it marks where that character
        // starts in the new text. Offsets in `name` would not do, since a forbidden character of
        // several bytes shrinks to one.
        starts.emplace_back(replaced.size(), forbidden ? '_' : cp);
        if (forbidden)
            replaced += '_';
        else
            replaced.append(name.substr(ch.begin, ch.end - ch.begin));
    }
    size_t first = 0, last = starts.size();
    while (first < last && unicode::is_white_space(starts[first].second)) ++first;
    while (last > first && unicode::is_white_space(starts[last - 1].second)) --last;
    // An empty name, or one of white space alone, gives an empty string; the folder name then
    // starts with the "_" before the stamp.
    if (first == last) return {};
    size_t begin = starts[first].first;
    size_t end = last < starts.size() ? starts[last].first : replaced.size();
    return replaced.substr(begin, end - begin);
}

expected<fs::path, std::string> create_meeting_folder(const fs::path& base, std::string_view meeting_name,
                                                      bool with_checkpoints, const MeetingClock& clock) {
    const std::string stamp = minute_stamp(clock.now());
    // A UUID from the clock is used unchecked, so it must be 36 characters of lower-case hex and
    // hyphens for is_meeting_folder to accept the folder.
    const std::string uuid = clock.uuid ? clock.uuid() : new_uuid_v4();
    const fs::path folder = base / fmt::format("{}_{}_{}", sanitize_filename(meeting_name), stamp, uuid);
    // The recordings folder keeps the mode it has; the meeting's own folders are private.
    if (auto made = fsx::create_private_folder(base); !made) return unexpected(made.error().message());
    // mkdir fails when the folder exists, and chmod is then not reached, so an existing folder
    // keeps its mode. The chmod is needed because the process umask can clear bits from the mode
    // given to mkdir.
    if (::mkdir(folder.c_str(), fsx::PRIVATE_FOLDER_MODE) != 0 ||
        ::chmod(folder.c_str(), fsx::PRIVATE_FOLDER_MODE) != 0)
        return unexpected(std::string(std::strerror(errno)));
    if (with_checkpoints) {
        if (auto made = fsx::make_private_folder(folder / ".checkpoints"); !made)
            return unexpected(made.error().message());
        log::info(TARGET, "Created meeting folder with checkpoints: {}", folder.string());
    } else {
        log::info(TARGET, "Created meeting folder without checkpoints: {}", folder.string());
    }
    return folder;
}

bool is_meeting_folder(const fs::path& folder) {
    // "<name>_YYYY-MM-DD_HH-MM_xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; the name may be empty.
    constexpr std::string_view stamp_form = "_dddd-dd-dd_dd-dd_";
    constexpr std::size_t uuid_size = 36;
    const std::string name = folder.filename().string();
    if (name.size() < stamp_form.size() + uuid_size) return false;
    // The ending is 18 + 36 = 54 characters long. Counting from the right lets the meeting name
    // hold underscores, digits or even something that looks like a stamp.
    const std::string_view tail = std::string_view(name).substr(name.size() - stamp_form.size() - uuid_size);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i];
        if (i < stamp_form.size()) {
            // Each "d" in the form stands for one digit and other characters must match exactly.
            // This tests the shape alone, not whether the month or hour is in range.
            const bool ok = stamp_form[i] == 'd' ? (c >= '0' && c <= '9') : c == stamp_form[i];
            if (!ok) return false;
            continue;
        }
        const std::size_t u = i - stamp_form.size();
        const bool hyphen = u == 8 || u == 13 || u == 18 || u == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // With an error code these calls answer false for a missing or unreadable path instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_regular_file(folder / METADATA_FILE, ec);
}

// The caller must not hold METADATA_WRITE_LOCK already, because a std::mutex cannot be locked
// twice by one thread.
expected<void, std::string> write_metadata(const fs::path& folder, const MeetingMetadata& metadata) {
    std::string bytes;
    try {
        // The text is built before the lock is taken and before the disk is touched, so metadata
        // that cannot be serialised leaves the folder unchanged.
        bytes = json::dump(to_json(metadata), 2);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
    const fs::path temp = folder / METADATA_TEMP;
    // The temporary name is the same for every write to a folder, so the lock also keeps two
    // writers from mixing their bytes in it. A failed write returns before the rename, leaving
    // metadata.json as it was.
    std::lock_guard hold(METADATA_WRITE_LOCK);
    if (auto written = write_synced(temp, bytes); !written) return written;
    return rename_synced(temp, folder / METADATA_FILE);
}

expected<fs::path, std::string> resolve_meeting_folder(std::string_view given,
                                                       const std::vector<fs::path>& roots) {
    const fs::path path{std::string(given)};
    if (path.is_absolute()) {
        for (const auto& root : roots) {
            // A relative root would be resolved against the current directory, so it is skipped,
            // as is a root that cannot be resolved.
            if (!root.is_absolute()) continue;
            std::error_code ec;
            fs::path resolved_root = fs::weakly_canonical(root, ec).lexically_normal();
            if (ec) continue;
            // A root such as "/r/" has an empty last component and would not equal the parent of
            // "/r/m", which is "/r"; the trailing separator is therefore dropped.
            if (resolved_root.filename().empty() && resolved_root != resolved_root.root_path())
                resolved_root = resolved_root.parent_path();
            auto inside = fsx::resolve_within(resolved_root, path);
            // A meeting folder sits directly in the recordings folder.
            if (inside && inside->parent_path() == resolved_root) return *inside;
        }
    }
    return unexpected(
        fmt::format("Meeting folder is not inside the recordings folder: {}", std::string(given)));
}

}  // namespace qv::audio::recording
