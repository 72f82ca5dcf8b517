#pragma once
// Files a browser sends to the headless program in place of a file dialog's choice.
//
//   Uploads uploads(app_data / "uploads", {{"audio", 20 << 30, too_large_text}, ...});
//   auto writer = uploads.begin("audio", "standup.m4a", content_length);   // or the refusal
//   writer->write(chunk) ... ;  auto upload = writer->finish();           // {id, path, name}
//   ... the command reads upload.path exactly as a path the dialog returned ...
//   uploads.remove(upload.id);  // or remove_file(path) once the file has served
//
// Each upload goes to a folder of its own (0700) below the root, as a file (0600) named after the
// browser's file name with any folder part dropped, so a reader sees the user's own name and
// extension. Bytes are written as they arrive; an upload that passes its use's cap is refused and
// removed at once, as is one that never finishes. The root is emptied when the object is made (what
// an earlier run left behind) and when it goes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::shell {

class Uploads {
public:
    struct Use {
        std::string name;          // the route's word: "audio", "document"
        std::uintmax_t max_bytes;  // a file of exactly this size is accepted
        // The refusal of a file over the cap, in the words of the command the file is for.
        std::function<std::string(const std::string& file_name, std::uintmax_t size)> too_large;
    };
    struct Upload {
        std::string id;
        std::filesystem::path path;
        std::string name;
    };
    enum class Refusal { UnknownUse, TooLarge, BadName, Failed };
    struct Error {
        Refusal kind;
        std::string message;
    };

    // One upload being written; removes its file unless finish() succeeded.
    class Writer {
    public:
        // Made by Uploads::begin only.
        Writer(Uploads& owner, const Use& use, Upload upload, int fd);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Appends `bytes`; a refusal (over the cap, a write error) removes the file.
        expected<void, Error> write(std::string_view bytes);
        expected<Upload, Error> finish();

    private:
        void discard();

        Uploads& owner_;
        Use use_;
        Upload upload_;
        int fd_;
        std::uintmax_t written_ = 0;
        bool done_ = false;
    };

    Uploads(std::filesystem::path root, std::vector<Use> uses);
    ~Uploads();
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    // `declared_size`, when the sender names it, is checked against the cap before anything is
    // written.
    expected<std::unique_ptr<Writer>, Error> begin(std::string_view use, std::string_view file_name,
                                                   std::optional<std::uintmax_t> declared_size);

    // The file of a finished upload of `use`, or nothing.
    std::optional<std::filesystem::path> find(std::string_view id, std::string_view use) const;
    // Removes a finished upload and its folder; false when there is none.
    bool remove(std::string_view id);
    // Removes the finished upload whose file is `path`; false when `path` is no upload.
    bool remove_file(const std::filesystem::path& path);

    // The file name an upload is stored under: the last component of `browser_name` (either
    // slash), without control characters, at most 200 bytes; "upload" when nothing is left.
    static std::string safe_file_name(std::string_view browser_name);

    const std::filesystem::path& root() const { return root_; }

private:
    struct Entry {
        Upload upload;
        std::string use;
    };

    std::filesystem::path root_;
    std::vector<Use> uses_;
    mutable std::mutex mutex_;  // guards finished_
    std::vector<Entry> finished_;
};

}  // namespace qv::shell
