#include "shell/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::shell {
namespace {

Json read_store_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::parse_strict(ss.str());
    if (!parsed || !parsed->is_object()) {
        qv::log::debug("qv::shell::store", "Store {} is not a JSON object; reading it as empty", file.string());
        return Json::object();
    }
    return std::move(*parsed);
}

// Writes `data` to a temporary file beside `file`, flushes it and renames it over `file`.
expected<void, std::string> write_atomically(const fs::path& file, const std::string& data) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return unexpected(fmt::format("Failed to create {}: {}", file.parent_path().string(), ec.message()));
    std::string tmpl = (file.parent_path() / fmt::format(".{}.XXXXXX", file.filename().string())).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return unexpected(fmt::format("Failed to write {}: {}", file.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(tmpl.c_str());
            return unexpected(fmt::format("Failed to write {}: {}", file.string(), err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(tmpl.c_str());
        return unexpected(fmt::format("Failed to write {}: {}", file.string(), err));
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(tmpl.c_str());
        return unexpected(fmt::format("Failed to write {}: {}", file.string(), err));
    }
    return {};
}

}  // namespace

Store::Store(fs::path file) : path_(std::move(file)), data_(read_store_file(path_)) {}

std::optional<Json> Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void Store::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

bool Store::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    return data_.erase(key) > 0;
}

void Store::clear() {
    std::lock_guard lock(mutex_);
    data_ = Json::object();
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

Json Store::entries() const {
    std::lock_guard lock(mutex_);
    return data_;
}

std::size_t Store::length() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

void Store::reload() {
    Json fresh = read_store_file(path_);
    std::lock_guard lock(mutex_);
    data_ = std::move(fresh);
}

expected<void, std::string> Store::save() const {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
    }
    return write_atomically(path_, text);
}

StoreCollection::StoreCollection(std::function<expected<fs::path, std::string>()> base_dir)
    : base_dir_(std::move(base_dir)) {}

expected<std::shared_ptr<Store>, std::string> StoreCollection::open(const std::string& name) {
    fs::path rel(name);
    if (name.empty() || rel.is_absolute() || rel.has_root_name())
        return unexpected(fmt::format("Invalid store file name: {}", name));
    for (const auto& part : rel)
        if (part == "..") return unexpected(fmt::format("Invalid store file name: {}", name));
    auto base = base_dir_();
    if (!base) return unexpected(base.error());
    fs::path file = (*base / rel).lexically_normal();
    std::lock_guard lock(mutex_);
    auto it = stores_.find(file.string());
    if (it != stores_.end()) return it->second;
    auto store = std::make_shared<Store>(file);
    stores_.emplace(file.string(), store);
    return store;
}

}  // namespace qv::shell
