#include "shell/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::shell {
namespace {

// Keeps a copy of a damaged store file beside it and says in the log what happened to it and where
// the copy went. `what` is the middle of the line, with a {} for the cause.
StoreDamage keep_damage(const fs::path& file, std::string why, std::string_view what) {
    StoreDamage found;
    found.file = file;
    found.why = std::move(why);
    const std::string happened = fmt::format(fmt::runtime(what), found.why);
    if (auto copy = fsx::keep_damaged_copy(file); copy) {
        found.copy = *copy;
        qv::log::warn("qv::shell::store", "Store {:?} {}; a copy was kept at {:?}", file.string(), happened,
                      copy->string());
    } else {
        found.copy_error = copy.error();
        qv::log::warn("qv::shell::store", "Store {:?} {}; no copy could be kept: {}", file.string(), happened,
                      copy.error());
    }
    return found;
}

// The file's object; a file that exists but holds no JSON object is an empty store, and `damage`
// says why and where its copy was kept (a later save would overwrite it).
Json read_store_file(const fs::path& file, std::optional<StoreDamage>& damage) {
    damage.reset();
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    auto parsed = json::parse_strict(text);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    // A file just created by someone else and still empty holds nothing to keep.
    if (text.empty()) return Json::object();
    damage = keep_damage(file, parsed ? std::string("it holds no JSON object") : parsed.error(),
                         "is damaged ({}); its entries were reset to their defaults");
    return Json::object();
}

// The database and its journals ("morquel_tavrine.sqlite", "-wal", "-shm", "-journal"; the older
// "morquel_tavrine.db"), whatever a name adds after them and in any letter case, as file systems
// that ignore case would open the same file.
bool database_file(std::string_view name) {
    constexpr std::string_view stem = "morquel_tavrine.";
    if (name.size() < stem.size()) return false;
    for (std::size_t i = 0; i < stem.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != stem[i]) return false;
    return true;
}

// The store files the core keeps for itself in the same folder.
constexpr std::array<std::string_view, 3> CORE_STORE_FILES = {
    "recording_preferences.json", "onboarding-status.json", "translation_settings.json"};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::string> page_store_refusal(const std::string& name) {
    if (auto bad = fsx::check_path_text("The store name", name); !bad) return bad.error();
    const fs::path path(name);
    const bool plain_json = path.has_filename() && path == path.filename() && path.extension() == ".json" &&
                            path.filename() != ".json" && name.find('\\') == std::string::npos;
    const std::string lower = lower_ascii(name);
    const bool owned = database_file(name) || std::find(CORE_STORE_FILES.begin(), CORE_STORE_FILES.end(),
                                                        lower) != CORE_STORE_FILES.end();
    if (!plain_json || owned) return fmt::format("Store file {} is not open to the page", name);
    return std::nullopt;
}

Store::Store(fs::path file, DamageListener on_damage)
    : path_(std::move(file)), on_damage_(std::move(on_damage)) {
    data_ = read_store_file(path_, damage_);
}

void Store::set_aside(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (set_aside_) return;
        set_aside_ = true;
    }
    const StoreDamage found =
        keep_damage(path_, why, "holds an entry that cannot be read ({}); it was reset to its defaults");
    if (on_damage_) on_damage_(found);
}

std::optional<StoreDamage> Store::damage() const {
    std::lock_guard lock(mutex_);
    return damage_;
}

std::optional<Json> Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void Store::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    set_aside_ = false;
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
    std::optional<StoreDamage> damage;
    Json fresh = read_store_file(path_, damage);
    std::lock_guard lock(mutex_);
    data_ = std::move(fresh);
    damage_ = std::move(damage);
    set_aside_ = false;
}

expected<void, std::string> Store::save() const {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
    }
    expected<void, std::string> saved;
    if (auto made = fsx::make_private_folder(path_.parent_path()); !made)
        saved = unexpected(
            fmt::format("Failed to create {}: {}", path_.parent_path().string(), made.error().message()));
    else
        saved = fsx::atomic_write(path_, text, fsx::PRIVATE_FILE_MODE);
    if (!saved)
        qv::log::warn("qv::shell::store", "Failed to save store {}: {}", path_.string(), saved.error());
    return saved;
}

StoreCollection::StoreCollection(std::function<expected<fs::path, std::string>()> base_dir,
                                 DamageListener on_damage)
    : base_dir_(std::move(base_dir)), on_damage_(std::move(on_damage)) {}

expected<std::shared_ptr<Store>, std::string> StoreCollection::open(const std::string& name) {
    if (auto bad = fsx::check_path_text("The store name", name); !bad) return unexpected(bad.error());
    fs::path rel(name);
    if (name.empty() || rel.is_absolute() || rel.has_root_name() || database_file(rel.filename().string()))
        return unexpected(fmt::format("Invalid store file name: {}", name));
    for (const auto& part : rel)
        if (part == "..") return unexpected(fmt::format("Invalid store file name: {}", name));
    auto base = base_dir_();
    if (!base) return unexpected(base.error());
    fs::path file = (*base / rel).lexically_normal();
    std::shared_ptr<Store> store;
    {
        std::lock_guard lock(mutex_);
        auto it = stores_.find(file.string());
        if (it != stores_.end()) return it->second;
        store = std::make_shared<Store>(file, on_damage_);
        stores_.emplace(file.string(), store);
    }
    // Told once, when the file is first read, and outside the lock.
    if (auto damage = store->damage(); damage && on_damage_) on_damage_(*damage);
    return store;
}

}  // namespace qv::shell
