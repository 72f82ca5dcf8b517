/*
 * Keeps an append-only text list of finished checkpoints and works out from it which of them still
 * stand on disk. Records go in through append_checkpoint_record, come back through
 * read_checkpoint_records and are checked against their files by written_checkpoints, whose result
 * is what tail_samples_saved expects. Nothing is cached between calls, so a file changed after a
 * call shows up only in the next one.
 */
#include "audio/recording/checkpoint_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "audio/recording/incremental_saver.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

// The whole text has to be the number: "12x" is refused because parsing stops at the x, and so are
// an empty text and a value too large for T. `out` may have been changed by then, so callers drop
// it on false.
template <typename T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<std::uint32_t> index_of(std::string_view name) {
    constexpr std::string_view prefix = "audio_chunk_", suffix = ".mp4";
    // Prefix and suffix take 16 characters, so a name needs at least 17 to have anything between
    // them; this also keeps the length passed to substr below from wrapping.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::uint32_t n = 0;
    if (!parse_number(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), n))
        return std::nullopt;
    if (checkpoint_file_name(n) != name) return std::nullopt;  // one spelling per index
    return n;
}

}  // namespace

expected<void, std::string> append_checkpoint_record(const fs::path& dir, const CheckpointRecord& record) {
    const std::string line = fmt::format("{} {} {} {}\n", checkpoint_file_name(record.index), record.size,
                                         record.tail_index, record.tail_samples);
    const int fd =
        ::open((dir / CHECKPOINT_LIST).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(std::string(std::strerror(errno)));
    int err = fsx::write_all(fd, line);
    // errno is kept before close, which may overwrite it.
    if (err == 0 && ::fdatasync(fd) != 0) err = errno;
    ::close(fd);
    if (err != 0) return unexpected(std::string(std::strerror(err)));
    return {};
}

std::optional<std::vector<CheckpointRecord>> read_checkpoint_records(const fs::path& dir) {
    const fs::path path = dir / CHECKPOINT_LIST;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    std::vector<CheckpointRecord> records;
    if (!S_ISREG(st.st_mode)) return records;  // not a list: no checkpoint is known
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, size, tail_index, tail_samples, extra;
        // A fifth field disqualifies a line just as a missing one does.
        if (!(fields >> name >> size >> tail_index >> tail_samples) || (fields >> extra)) continue;
        CheckpointRecord r;
        auto index = index_of(name);
        if (!index || !parse_number(size, r.size) || !parse_number(tail_index, r.tail_index) ||
            !parse_number(tail_samples, r.tail_samples))
            continue;
        r.index = *index;
        records.push_back(r);
    }
    if (in.bad())
        log::warn("app_lib::audio::incremental_saver", "Checkpoint list read short: {}", path.string());
    return records;
}

bool checkpoint_file_as_written(const fs::path& path, std::uint64_t size) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == size;
}

std::vector<CheckpointRecord> written_checkpoints(const fs::path& dir,
                                                  const std::vector<CheckpointRecord>& records) {
    std::map<std::uint32_t, CheckpointRecord> last;
    // A later line replaces an earlier one before any file is looked at: if index 3 is listed with
    // 100 bytes and then with 200, a file of 100 bytes does not count.
    for (const auto& r : records) last[r.index] = r;
    std::vector<CheckpointRecord> out;
    for (const auto& [index, r] : last)
        if (checkpoint_file_as_written(dir / checkpoint_file_name(index), r.size)) out.push_back(r);
    return out;
}

std::uint64_t tail_samples_saved(const std::vector<CheckpointRecord>& written, std::uint32_t tail_index) {
    std::uint64_t saved = 0;
    // Each record counts from the tail's start, so the largest wins and they are not added up:
    // pieces listed at 14400000 and 20000000 samples mean 20000000 saved. No matching record gives
    // 0.
    for (const auto& r : written)
        if (r.tail_index == tail_index) saved = std::max(saved, r.tail_samples);
    return saved;
}

std::uint32_t free_checkpoint_index(const fs::path& dir, std::uint32_t from) {
    // Taken is what lstat finds; a name it cannot look at is tried, and its write reports why.
    struct stat st {};
    // The bound stops the search at the last index, so the increment cannot wrap round to 0.
    std::uint32_t index = from;
    while (index < UINT32_MAX && ::lstat((dir / checkpoint_file_name(index)).c_str(), &st) == 0) ++index;
    return index;
}

}  // namespace qv::audio::recording
