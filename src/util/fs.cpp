#include "util/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "util/private_folder.hpp"

namespace qv::fsx {

namespace fs = std::filesystem;

namespace {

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
    if (path.filename().empty()) return unexpected(fmt::format("`{}` names no file", path.string()));
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    mode_t perms = 0644;
    struct stat st {};
    if (mode)
        perms = *mode;
    else if (::stat(path.c_str(), &st) == 0)
        perms = st.st_mode & 07777;

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / temp_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
        if (fd < 0 && errno != EEXIST) return unexpected(os_error("create", tmp, errno));
    }
    if (fd < 0) return unexpected(os_error("create", tmp, EEXIST));

    auto fail = [&](std::string_view what, const fs::path& subject) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return unexpected(os_error(what, subject, err));
    };
    // An existing file keeps its permissions exactly, not reduced by the umask.
    if (!mode && ::fchmod(fd, perms) != 0) return fail("set permissions of", tmp);
    for (std::string_view rest = bytes; !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write", tmp);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail("sync", tmp);
    if (::close(fd) != 0) {
        fd = -1;
        return fail("write", tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("replace", path);

    // The rename is durable only once the folder's entry is on disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

expected<void, std::string> make_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(ec.message());
    if (::chmod(folder.c_str(), 0700) != 0) return unexpected(std::string(std::strerror(errno)));
    return {};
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

    auto r = real.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++r) {
        if (b->empty()) continue;  // a trailing separator of the root
        if (r == real.end() || *r != *b) {
            return unexpected(fmt::format("`{}` is outside `{}`", path.string(), root.string()));
        }
    }
    return real;
}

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
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace qv::fsx
