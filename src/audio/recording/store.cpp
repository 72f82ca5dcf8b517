/*
 * Keeps each named store in memory as one JSON object: opening parses the file once, lookups and
 * changes touch only that copy, and nothing reaches the disk until save writes it all back. Keys
 * found damaged while parsing are tracked apart from the data, so plain lookups see them as absent
 * while read reports why.
 */
#include "audio/recording/store.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/store_object.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

class FileStore : public KeyValueStore {
public:
    explicit FileStore(fs::path path) : path_(std::move(path)) {
        std::ifstream in(path_, std::ios::binary);
        // A file that cannot be opened leaves the store empty, without a warning.
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse_store_object(text.str());
        if (!parsed) {
            // A zero-length file counts as a new store, so no copy is kept and nothing is logged.
            if (text.str().empty()) return;
            // Read as empty, so the next save would overwrite it: its bytes are kept first.
            auto copy = fsx::keep_damaged_copy(path_);
            qv::log::warn("qv::audio::recording::store",
                          "Store {:?} is damaged ({}); its entries were reset to their defaults; {}",
                          path_.string(), parsed.error(),
                          copy ? fmt::format("a copy was kept at {:?}", copy->string())
                               : "no copy could be kept: " + copy.error());
            return;
        }
        data_ = std::move(parsed->value);
        damaged_ = std::move(parsed->damaged);
    }
    std::optional<Json> get(std::string_view key) const override {
        if (damaged_.contains(std::string(key))) return std::nullopt;
        auto it = data_.find(std::string(key));
        if (it == data_.end()) return std::nullopt;
        return *it;
    }
    expected<std::optional<Json>, std::string> read(std::string_view key) const override {
        if (auto it = damaged_.find(std::string(key)); it != damaged_.end()) return unexpected(it->second);
        return get(key);
    }
    void set(const std::string& key, Json value) override {
        // A new value ends the damaged state: after set("a", 1), both get and read return 1 for a
        // key that read had refused.
        damaged_.erase(key);
        data_[key] = std::move(value);
    }
    expected<void, std::string> save() override {
        // The folder has to exist before the file can be written into it, and a failure here
        // leaves the old file alone.
        if (auto made = fsx::make_private_folder(path_.parent_path()); !made)
            return unexpected(made.error().message());
        return fsx::atomic_write(path_, json::dump(data_, 2), fsx::PRIVATE_FILE_MODE);
    }

private:
    fs::path path_;
    Json data_ = Json::object();
    // Damaged key to the error text that read returns for it.
    std::map<std::string, std::string> damaged_;
};

}  // namespace

FolderStoreFiles::FolderStoreFiles(std::function<std::optional<fs::path>()> folder)
    : folder_(std::move(folder)) {
    // An empty function would throw when open calls it, so the default is put in here.
    if (!folder_) folder_ = platform::app_data_dir;
}

expected<std::shared_ptr<KeyValueStore>, std::string> FolderStoreFiles::open(std::string_view name) {
    auto folder = folder_();
    if (!folder) return unexpected(std::string("the application data directory is unknown"));
    // Each call loads a fresh FileStore, so two stores opened under one name do not see each
    // other's unsaved changes.
    return std::shared_ptr<KeyValueStore>(std::make_shared<FileStore>(*folder / std::string(name)));
}

}  // namespace qv::audio::recording
