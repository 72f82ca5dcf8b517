/*
 * Replaces files whole, creates folders and files with exact modes, and tests paths before use.
 * Modes are set again after creation, since the process's mask cuts bits from what open and mkdir
 * are given. That mask is shared state: restrict_umask keeps the one it replaces in found_umask,
 * and the default modes for the user's files and folders are derived from it. keep_damaged_copy
 * writes through atomic_write, which sends its bytes through write_all. Failures come back as
 * values: a message, an error_code or an errno.
 */
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "util/private_folder.hpp"

namespace qv::fsx {

namespace fs = std::filesystem;

namespace {

// The pid separates processes and the counter separates calls within one; the random part adds up
// to six hex digits. A target `a.json` gives something like `.a.json.tmp-4120-0-3fa9c1`.
std::string temp_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.tmp-{}-{}-{:x}", target.filename().string(), ::getpid(), counter++,
                       rng() & 0xffffff);
}

std::string os_error(std::string_view what, const fs::path& p, int err) {
    return fmt::format("cannot {} `{}`: {}", what, p.string(), std::strerror(err));
}

}  // namespace

expected<void, std::string> atomic_write(const fs::path& path, std::string_view bytes,
                                         std::optional<mode_t> mode) {
    // A path such as `dir/` has an empty filename, which leaves nothing to rename onto.
    if (path.filename().empty()) return unexpected(fmt::format("`{}` names no file", path.string()));
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // The caller's mode wins, then the permissions of an existing target, then the user's default.
    // The mask 07777 drops the file type bits of st_mode.
    mode_t perms = user_file_mode();
    struct stat st {};
    if (mode)
        perms = *mode;
    else if (::stat(path.c_str(), &st) == 0)
        perms = st.st_mode & 07777;

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The temporary file sits beside the target because a rename works only within one
        // filesystem.
        tmp = dir / temp_name(path);
        // O_EXCL fails on a name that exists, so another writer's temporary file is not reused;
        // only that failure is retried, for up to 16 names. The file starts no wider than
        // PRIVATE_FILE_MODE and gets its final mode from fchmod below, before it has content.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms & PRIVATE_FILE_MODE);
        if (fd < 0 && errno != EEXIST) return unexpected(os_error("create", tmp, errno));
    }
    if (fd < 0) return unexpected(os_error("create", tmp, EEXIST));

    auto fail = [&](std::string_view what, const fs::path& subject) {
        // Read first, because close and unlink may overwrite errno.
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return unexpected(os_error(what, subject, err));
    };
    // The mode is set exactly, not reduced by the process's mask (which is 077 in the program).
    if (::fchmod(fd, perms) != 0) return fail("set permissions of", tmp);
    if (const int err = write_all(fd, bytes); err != 0) {
        // write_all returns its error number, while `fail` takes it from errno.
        errno = err;
        return fail("write", tmp);
    }
    // The content must be on disk before the rename, or a crash could leave the target's name on a
    // partial file.
    if (::fsync(fd) != 0) return fail("sync", tmp);
    if (::close(fd) != 0) {
        // The descriptor is given up even when close reports an error; -1 keeps `fail` from
        // closing a number that another thread may hold by now.
        fd = -1;
        return fail("write", tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("replace", path);

    // The rename is durable only once the folder's entry is on disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced here, so a failed folder sync is not reported.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

namespace {

// -1 until restrict_umask has run; user_umask then asks the kernel instead.
std::atomic<int> found_umask{-1};

// The process's mask as the kernel reports it, read without changing it.
mode_t current_umask() {
    // The number after the six characters of "Umask:" is octal, so `Umask: 0022` gives 022.
    // Without the file or the line, 022 is assumed.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Creates the missing folders of `folder` from the top down, the parents in `parents` and `folder`
// itself in `leaf`, each mode set exactly; true when `folder` itself was made.
expected<bool, std::error_code> create_folders(const fs::path& folder, mode_t parents, mode_t leaf) {
    auto failed = [](int err) { return unexpected(std::error_code(err, std::generic_category())); };
    fs::path target = folder.lexically_normal();
    // `a/b/` has an empty filename; its parent path `a/b` is what the chain and the leaf
    // comparison need.
    if (target.filename().empty() && target != target.root_path()) target = target.parent_path();
    if (target.empty()) return false;
    // Collected leaf first and walked backwards: `/x/y/z` gives `/x/y/z`, `/x/y`, `/x`, and mkdir
    // starts at `/x`. The root itself is left out.
    std::vector<fs::path> chain;
    for (fs::path p = target; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        chain.push_back(p);
        if (!p.has_parent_path()) break;
    }
    bool made_leaf = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const bool is_leaf = *it == target;
        const mode_t perms = is_leaf ? leaf : parents;
        struct stat st {};
        // A folder that exists keeps its mode. stat follows symlinks, so a link to a folder counts
        // as one.
        if (::stat(it->c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
            continue;
        }
        if (::mkdir(it->c_str(), perms) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by someone else
            return failed(errno);
        }
        // mkdir is subject to the mask: 0755 under 077 makes 0700, which this puts back to 0755.
        if (::chmod(it->c_str(), perms) != 0) return failed(errno);
        made_leaf = is_leaf;
    }
    return made_leaf;
}

// Takes group and other access away from the entries of the open folder `dir`, `depth` levels down.
void tighten_entries(int dir, int depth) {
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and `dir` stays open for fstatat and openat.
    const int listed = ::dup(dir);
    if (listed < 0) return;
    DIR* entries = ::fdopendir(listed);
    if (entries == nullptr) {
        ::close(listed);
        return;
    }
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) continue;
        // O_NOFOLLOW refuses an entry that has become a symlink since fstatat, and O_NONBLOCK
        // keeps the open from waiting on a FIFO.
        const int fd = ::openat(dir, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
        if (fd < 0) continue;
        // Owner and special bits stay: 0644 becomes 0600 and 0755 becomes 0700.
        if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 07700);
        if (folder && depth > 0) tighten_entries(fd, depth - 1);
        ::close(fd);
    }
    ::closedir(entries);
}

}  // namespace

// Call it once, before threads start creating files: a second call would store 077 as the user's
// mask, and user_file_mode would then give 0600.
void restrict_umask() { found_umask.store(static_cast<int>(::umask(077))); }

mode_t user_umask() {
    const int found = found_umask.load();
    return found >= 0 ? static_cast<mode_t>(found) : current_umask();
}

// With a mask of 022, files get 0644 and folders 0755.
mode_t user_file_mode() { return 0666 & ~user_umask(); }
mode_t user_folder_mode() { return 0777 & ~user_umask(); }

expected<void, std::error_code> make_private_folder(const fs::path& folder) {
    auto made = create_folders(folder, PRIVATE_FOLDER_MODE, PRIVATE_FOLDER_MODE);
    if (!made) return unexpected(made.error());
    // Unlike create_private_folder, this also narrows a folder that existed before.
    if (::chmod(folder.c_str(), PRIVATE_FOLDER_MODE) != 0)
        return unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

expected<void, std::error_code> create_private_folder(const fs::path& folder) {
    auto made = create_folders(folder, user_folder_mode(), PRIVATE_FOLDER_MODE);
    if (!made) return unexpected(made.error());
    return {};
}

expected<void, std::error_code> make_user_folders(const fs::path& folder) {
    auto made = create_folders(folder, user_folder_mode(), user_folder_mode());
    if (!made) return unexpected(made.error());
    return {};
}

int open_private_file(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
    // The mode given to open counts only for a file it creates; fchmod applies it to an existing
    // one too. On success the caller owns the descriptor.
    if (fd >= 0 && ::fchmod(fd, PRIVATE_FILE_MODE) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

expected<void, std::string> make_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error("open", path, errno));
    const int err = ::fchmod(fd, PRIVATE_FILE_MODE) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return unexpected(os_error("set permissions of", path, err));
    return {};
}

void tighten_tree(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 07700);
    // Depth 4 reaches five levels of entries: the folder's own, then those of four levels of
    // subfolders.
    tighten_entries(fd, 4);
    ::close(fd);
}

expected<fs::path, std::string> resolve_within(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    fs::path real_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return unexpected(fmt::format("cannot resolve `{}`: {}", root.string(), ec.message()));
    // weakly_canonical follows every symlink of the longest existing prefix and collapses `.`
    // and `..` in the rest, so a link or `..` that leads out shows in the result.
    fs::path candidate = path.is_absolute() ? path : real_root / path;
    fs::path real = fs::weakly_canonical(candidate, ec);
    if (ec) return unexpected(fmt::format("cannot resolve `{}`: {}", path.string(), ec.message()));
    real = real.lexically_normal();
    if (!real.empty() && real.filename().empty()) real = real.parent_path();  // drop a trailing '/'
    fs::path base = real_root.lexically_normal();
    if (!base.empty() && base.filename().empty() && base != base.root_path()) base = base.parent_path();

    // Compared name by name: under the root `/srv/data`, `/srv/data2/x` fails at `data2`, which a
    // plain text prefix would accept. The root itself passes.
    auto r = real.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++r) {
        if (b->empty()) continue;  // a trailing separator of the root
        if (r == real.end() || *r != *b) {
            return unexpected(fmt::format("`{}` is outside `{}`", path.string(), root.string()));
        }
    }
    return real;
}

// Reports the first control character. The bytes C2 85 give U+0085, while both bytes of `é` (C3
// A9) are passed over.
std::optional<std::string> path_text_problem(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t code_point = byte;
        if (byte == 0xC2 && i + 1 < text.size())
            code_point = static_cast<unsigned char>(text[i + 1]);  // 0xC2 leads U+0080 to U+00BF
        else if (byte >= 0x80)
            continue;  // other multi-byte characters, and a lone byte that is no C1 character
        if (is_control(code_point))
            return fmt::format("holds a control character (U+{:04X}), which no file name may hold",
                               static_cast<std::uint32_t>(code_point));
    }
    return std::nullopt;
}

expected<void, std::string> check_path_text(std::string_view what, std::string_view text) {
    if (auto problem = path_text_problem(text)) return unexpected(fmt::format("{} {}", what, *problem));
    return {};
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that takes nothing would otherwise repeat forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on `text`, not on `in`, so it still reads as an empty
    // string.
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

expected<fs::path, std::string> keep_damaged_copy(const fs::path& path) {
    auto bytes = read_whole(path);
    if (!bytes) return unexpected(os_error("read", path, errno));
    const std::string prefix = path.filename().string() + ".damaged-";
    std::error_code ec;
    // A folder that cannot be listed ends the search, and a new copy is made.
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix) || !it->is_regular_file(ec)) continue;
        if (auto kept = read_whole(it->path()); kept && *kept == *bytes) return it->path();
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path copy = path.parent_path() / (prefix + stamp);
    // atomic_write would replace an existing copy, so a second one within the same second gets the
    // suffix "-2".
    for (int n = 2; fs::exists(copy, ec); ++n)
        copy = path.parent_path() / (prefix + stamp + "-" + std::to_string(n));
    if (auto written = atomic_write(copy, *bytes, PRIVATE_FILE_MODE); !written)
        return unexpected(written.error());
    return copy;
}

}  // namespace qv::fsx
