/*
 * Gets file contents and names onto the disk in a fixed order, and tells a full disk from other
 * failures. Data is flushed first, by write_synced or, after a child process wrote it, by
 * sync_file; a rename helper may then give the file its final name and flush the folder. Errors
 * travel as plain text, so is_disk_full_error has to recognise the cause by searching that text.
 */
#include "audio/recording/file_write.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/fs.hpp"
#include "util/private_folder.hpp"
#include "util/unicode.hpp"

namespace qv::audio::recording {

expected<void, std::string> write_synced(const std::filesystem::path& temp, std::string_view bytes) {
    int fd = fsx::open_private_file(temp, O_WRONLY | O_TRUNC);
    if (fd < 0) return unexpected(std::string(std::strerror(errno)));
    // The error number is passed in because close and unlink may overwrite errno before its text
    // is made.
    auto failed = [&](int err, bool open) {
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return unexpected(std::string(std::strerror(err)));
    };
    if (const int err = fsx::write_all(fd, bytes); err != 0) return failed(err, true);
    if (::fsync(fd) != 0) return failed(errno, true);
    // Linux releases the descriptor even when close reports an error, so the clean-up must not
    // close that number again.
    if (::close(fd) != 0) return failed(errno, false);
    return {};
}

expected<void, std::string> sync_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(std::string(std::strerror(errno)));
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return unexpected(std::string(std::strerror(err)));
    return {};
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool lacks_room(const std::filesystem::path& path, std::uint64_t needed) {
    auto free = free_bytes(path);
    // Unknown free space counts as enough, so callers go on and learn the truth from the write
    // itself.
    return free && *free < needed;
}

bool is_disk_full_error(std::string_view text) {
    // The system's texts for ENOSPC and EDQUOT, as the writers here report them.
    for (std::string_view words : {DISK_FULL_TEXT, std::string_view("No space left on device"),
                                   std::string_view("Disk quota exceeded")})
        if (text.find(words) != std::string_view::npos) return true;
    return false;
}

namespace {

expected<void, std::string> rename_and_sync(const std::filesystem::path& from,
                                            const std::filesystem::path& to, unsigned flags) {
    // A missing `from` is reported by the rename.
    (void)fsx::make_private_file(from);
    // With RENAME_NOREPLACE the kernel tests and takes the name in one step, leaving no gap for
    // another file.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0)
        return unexpected(std::string(std::strerror(errno)));
    // The new name lives in the folder, so the folder needs its own flush.
    int dir =
        ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

expected<void, std::string> rename_synced(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
    return rename_and_sync(from, to, 0);
}

expected<void, std::string> rename_new_synced(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    return rename_and_sync(from, to, RENAME_NOREPLACE);
}

std::string lossy_utf8(const std::filesystem::path& path) {
    return unicode::replace_ill_formed_bytes(path.native());
}

}  // namespace qv::audio::recording
