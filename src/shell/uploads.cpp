/*
 * Stores incoming files under a root folder, one randomly named subfolder per upload. begin checks
 * the use, the name and any declared size, creates the folder and file, and returns a Writer that
 * counts bytes against the cap. Only finish adds an entry to the finished list, which is what
 * find, remove and remove_file search, so a partial upload can't be looked up. A Writer holds a
 * reference to its Uploads and must not outlive it.
 */
#include "shell/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shell/front_door.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view TARGET = "qv::shell::uploads";
constexpr std::size_t MAX_NAME_BYTES = 200;

// Deletes what is inside and keeps the folder itself. If the folder can't be opened, the iterator
// starts at its end and nothing happens.
void empty_folder(const fs::path& root) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
}

// Cuts `name` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string name, std::size_t limit) { return unicode::cut_at_boundary(name, limit); }

}  // namespace

std::string Uploads::safe_file_name(std::string_view browser_name) {
    // Both separators count whatever the platform, so "C:\music\a.m4a" becomes "a.m4a".
    const std::size_t slash = browser_name.find_last_of("/\\");
    if (slash != std::string_view::npos) browser_name.remove_prefix(slash + 1);
    std::string name;
    for (char c : text::lossy_utf8(browser_name))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
    // Keep the extension when the name has to be cut.
    if (name.size() > MAX_NAME_BYTES) {
        const std::size_t dot = name.rfind('.');
        // The 16 bytes include the dot; a longer ending is dropped. With 300 letters plus ".m4a",
        // the stem is cut to 196 bytes and the 4-byte extension brings the result to 200.
        std::string extension = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        name = cut_utf8(name.substr(0, dot == std::string::npos ? name.size() : dot),
                        MAX_NAME_BYTES - extension.size()) +
               extension;
    }
    // Checked after the cut, which can itself leave such a name: a long name whose only dot comes
    // first has an empty stem, and if its ending is over 16 bytes nothing remains.
    if (name.empty() || name == "." || name == "..") return "upload";
    return name;
}

// A root that can't be created is only logged; while it is missing, begin fails at its mkdir with
// Refusal::Failed.
Uploads::Uploads(fs::path root, std::vector<Use> uses) : root_(std::move(root)), uses_(std::move(uses)) {
    if (auto made = fsx::make_private_folder(root_); !made)
        log::warn(TARGET, "Could not create the uploads folder: {}", made.error().message());
    empty_folder(root_);
}

Uploads::~Uploads() { empty_folder(root_); }

expected<std::unique_ptr<Uploads::Writer>, Uploads::Error> Uploads::begin(
    std::string_view use, std::string_view file_name, std::optional<std::uintmax_t> declared_size) {
    auto it = std::find_if(uses_.begin(), uses_.end(), [&](const Use& u) { return u.name == use; });
    if (it == uses_.end()) return unexpected(Error{Refusal::UnknownUse, "Unknown upload"});
    if (auto bad = fsx::check_path_text("The file name", file_name); !bad)
        return unexpected(Error{Refusal::BadName, bad.error()});
    const std::string name = safe_file_name(file_name);
    // Refuses early when the sender gave a size. The declared value is not kept, since write
    // counts the bytes that really arrive.
    if (declared_size && *declared_size > it->max_bytes)
        return unexpected(Error{Refusal::TooLarge, it->too_large(name, *declared_size)});

    const std::string id = random_hex(16);
    const fs::path folder = root_ / id;
    // mkdir fails if the folder already exists, so two uploads never share one, and equal file
    // names can't collide.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return unexpected(
            Error{Refusal::Failed, fmt::format("Could not store the upload: {}", std::strerror(errno))});
    const fs::path path = folder / name;
    // O_EXCL insists on creating the file, so an existing file or link at that path is an error
    // and is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved first because removing the folder may change errno.
        const int error = errno;
        std::error_code ec;
        fs::remove_all(folder, ec);
        return unexpected(
            Error{Refusal::Failed, fmt::format("Could not store the upload: {}", std::strerror(error))});
    }
    return std::make_unique<Writer>(*this, *it, Upload{id, path, name}, fd);
}

Uploads::Writer::Writer(Uploads& owner, const Use& use, Upload upload, int fd)
    : owner_(owner), use_(use), upload_(std::move(upload)), fd_(fd) {}

Uploads::Writer::~Writer() {
    if (!done_) discard();
}

// Marks the writer as ended, so later write and finish calls are refused and the destructor does
// nothing more. The whole folder goes, not just the file.
void Uploads::Writer::discard() {
    done_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::remove_all(upload_.path.parent_path(), ec);
}

expected<void, Uploads::Error> Uploads::Writer::write(std::string_view bytes) {
    if (done_) return unexpected(Error{Refusal::Failed, "Could not store the upload: it has ended"});
    // Tested before writing, so the file never exceeds the cap: with a cap of 100 and 90 written,
    // 10 more bytes pass and 11 are refused. The size reported is the count so far, not the
    // sender's full size.
    if (written_ + bytes.size() > use_.max_bytes) {
        const std::uintmax_t size = written_ + bytes.size();
        discard();
        return unexpected(Error{Refusal::TooLarge, use_.too_large(upload_.name, size)});
    }
    if (const int error = fsx::write_all(fd_, bytes); error != 0) {
        discard();
        return unexpected(
            Error{Refusal::Failed, fmt::format("Could not store the upload: {}", std::strerror(error))});
    }
    written_ += bytes.size();
    return {};
}

expected<Uploads::Upload, Uploads::Error> Uploads::Writer::finish() {
    if (done_) return unexpected(Error{Refusal::Failed, "Could not store the upload: it has ended"});
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        const int error = errno;
        fd_ = -1;
        discard();
        return unexpected(
            Error{Refusal::Failed, fmt::format("Could not store the upload: {}", std::strerror(error))});
    }
    fd_ = -1;
    // From here the destructor leaves the file alone; it stays until remove, remove_file or the
    // end of the Uploads object.
    done_ = true;
    std::lock_guard lock(owner_.mutex_);
    owner_.finished_.push_back({upload_, use_.name});
    return upload_;
}

// The use must match as well as the id, so an upload made for one use is not found under another.
std::optional<fs::path> Uploads::find(std::string_view id, std::string_view use) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : finished_)
        if (e.upload.id == id && e.use == use) return e.upload.path;
    return std::nullopt;
}

bool Uploads::remove(std::string_view id) {
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(finished_.begin(), finished_.end(),
                               [&](const Entry& e) { return e.upload.id == id; });
        if (it == finished_.end()) return false;
        folder = it->upload.path.parent_path();
        // The entry goes under the lock and the files after it, so find stops returning the path
        // before deletion starts, and of two concurrent removals only one gets true.
        finished_.erase(it);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return true;
}

bool Uploads::remove_file(const fs::path& path) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        // Compares paths by text alone, so "root/./id/a" matches "root/id/a" but symbolic links
        // are not resolved.
        const fs::path wanted = path.lexically_normal();
        auto it = std::find_if(finished_.begin(), finished_.end(),
                               [&](const Entry& e) { return e.upload.path.lexically_normal() == wanted; });
        if (it == finished_.end()) return false;
        id = it->upload.id;
    }
    // Called after the lock is released, because remove takes the same non-recursive mutex. If
    // another thread removed the upload in between, this returns false.
    return remove(id);
}

}  // namespace qv::shell
