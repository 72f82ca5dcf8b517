#pragma once
// Key-value store files: one JSON object per named file in the application data folder, saved
// whole, atomically, with two-space indentation. The window shell's store plugin serves the
// same files; this interface is what recording storage needs of it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::recording {

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    // None for an absent entry and for one the file held with a repeated key.
    virtual std::optional<Json> get(std::string_view key) const = 0;
    // As get, but an entry the file held with a repeated key is an error: "duplicate field `k`".
    virtual expected<std::optional<Json>, std::string> read(std::string_view key) const { return get(key); }
    virtual void set(const std::string& key, Json value) = 0;
    virtual expected<void, std::string> save() = 0;
    // A stored entry cannot be read (`why`): the file is copied aside before defaults replace it.
    virtual void set_aside(const std::string& why) { (void)why; }
};

class StoreFiles {
public:
    virtual ~StoreFiles() = default;
    // Fails only when the store's path cannot be resolved; a missing or unreadable file opens empty.
    virtual expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) = 0;
};

// Store files in a folder (the application data directory unless told otherwise).
class FolderStoreFiles : public StoreFiles {
public:
    explicit FolderStoreFiles(std::function<std::optional<std::filesystem::path>()> folder = {});
    expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) override;

private:
    std::function<std::optional<std::filesystem::path>()> folder_;
};

}  // namespace qv::audio::recording
