#pragma once
// Key-value store files: one JSON object per file in the application data folder. A missing,
// unreadable or corrupt file is an empty store; save() writes the whole store, indented by two
// spaces, atomically. Safe to use from any thread.
#include <filesystem>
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

class Store {
public:
    explicit Store(std::filesystem::path file);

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

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;  // guards data_
    Json data_ = Json::object();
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
    explicit StoreCollection(std::function<expected<std::filesystem::path, std::string>()> base_dir);
    // Opens (or returns the cached) store of `name`, a file name relative to the application data
    // folder. Absolute names, names that climb out of the folder, names with control characters and
    // the database's files are refused.
    expected<std::shared_ptr<Store>, std::string> open(const std::string& name);

private:
    std::function<expected<std::filesystem::path, std::string>()> base_dir_;
    std::mutex mutex_;  // guards stores_
    std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace qv::shell
