#pragma once
// Key-value store files: one JSON object per file in the application data folder. A missing or
// unreadable file is an empty store; so is a damaged one (no JSON object), but a copy of it is kept
// beside it first (fsx::keep_damaged_copy), the reset is logged with both paths, and the collection
// tells its damage listener. save() writes the whole store, indented by two spaces, atomically.
// Safe to use from any thread.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {

using Json = nlohmann::ordered_json;

// A store file that was read as empty because it is damaged.
struct StoreDamage {
    std::filesystem::path file;
    std::string why;             // the parser's message
    std::filesystem::path copy;  // where the damaged bytes were kept; empty when no copy could be made
    std::string copy_error;      // why not
};

class Store {
public:
    using DamageListener = std::function<void(const StoreDamage&)>;
    // `on_damage` hears of damage set aside later (set_aside); the collection reports what the first
    // read found.
    explicit Store(std::filesystem::path file, DamageListener on_damage = {});

    const std::filesystem::path& path() const { return path_; }
    std::optional<Json> get(const std::string& key) const;
    void set(const std::string& key, Json value);
    bool has(const std::string& key) const;
    bool remove(const std::string& key);
    void clear();
    std::vector<std::string> keys() const;
    Json entries() const;  // the whole store as one object
    std::size_t length() const;
    // Reads the file again; a missing or corrupt file empties the store.
    void reload();
    expected<void, std::string> save() const;
    // The damage found at the last read, if the file was damaged.
    std::optional<StoreDamage> damage() const;
    // An entry the file holds cannot be read as the record it stands for (`why`): the file is copied
    // beside itself before its defaults are saved over it, the copy is logged and the listener told.
    // Once per content of the file.
    void set_aside(const std::string& why);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;  // guards data_ and damage_
    Json data_ = Json::object();
    std::optional<StoreDamage> damage_;
    bool set_aside_ = false;  // the file's current content was set aside; guarded by mutex_
    DamageListener on_damage_;
};

// The open stores, cached by file name.
// Why the page may not open the store file `name`, or nothing when it may. The page opens only
// JSON files directly in the application data folder (no separators, no `..`, no control
// characters), and none of the files the program owns there: the database with its journal files,
// and the core's own store files (recording preferences, onboarding status, translation settings),
// which the core writes through its commands.
std::optional<std::string> page_store_refusal(const std::string& name);

class StoreCollection {
public:
    // Told, without any lock held, when a store file is first opened and found damaged, or an entry
    // of it is set aside.
    using DamageListener = Store::DamageListener;
    explicit StoreCollection(std::function<expected<std::filesystem::path, std::string>()> base_dir,
                             DamageListener on_damage = {});
    // Opens (or returns the cached) store of `name`, a file name relative to the application data
    // folder. Absolute names, names that climb out of the folder, names with control characters and
    // the database's files are refused.
    expected<std::shared_ptr<Store>, std::string> open(const std::string& name);

private:
    std::function<expected<std::filesystem::path, std::string>()> base_dir_;
    DamageListener on_damage_;
    std::mutex mutex_;  // guards stores_
    std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace qv::shell
