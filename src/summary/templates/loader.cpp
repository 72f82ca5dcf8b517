/*
 * Finds a template's JSON text by id and hands it to the parser for the answer. get_template asks
 * the custom folder, then the bundled folder, then the built-in texts, and stops at the first text
 * it gets. list_template_ids merges the ids of the same three sources, and list_templates loads
 * every listed id through get_template, so a listed name comes from the source that a lookup would
 * use. The one piece of shared state is the bundled folder path; until it is set, that source is
 * skipped.
 */
#include "summary/templates/loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::summary::templates {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = LOADER_LOG_TARGET;

std::shared_mutex BUNDLED_DIR_LOCK;
std::optional<fs::path> BUNDLED_DIR;  // guarded by BUNDLED_DIR_LOCK

// Returns a copy, so the lock is already released when the caller reads files from the folder.
std::optional<fs::path> bundled_dir() {
    std::shared_lock lock(BUNDLED_DIR_LOCK);
    return BUNDLED_DIR;
}

// Error 2, for example, becomes "No such file or directory (os error 2)" on Linux.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The whole file as UTF-8 text, or the reason it cannot be read.
expected<std::string, std::string> read_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any data was read; the read is tried again instead of
            // failing the template.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return unexpected(os_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character can be split between two reads of
    // the buffer.
    if (!text::valid_utf8(out)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return out;
}

// The id becomes part of a path: a "/" would lead out of the folder itself, and a NUL would cut
// the path short at c_str(). Such an id still goes on to the built-in lookup.
bool plain_file_name(std::string_view id) {
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Appends the ids of the folder's "*.json" entries that the list does not hold yet.
void add_folder_ids(const fs::path& dir, const char* failure, std::vector<std::string>& ids) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // The format text arrives as a parameter, so it is not checked at compile time; callers
        // must pass exactly one "{}".
        log::warn(TARGET, fmt::runtime(failure), os_error(ec.value()));
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part way through ends the scan quietly and keeps the ids found so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!text::valid_utf8(name) || name.size() <= 4 || !name.ends_with(".json")) continue;
        // Drops the five characters of ".json": "weekly.json" has 11, so the first 6 give
        // "weekly".
        std::string id = name.substr(0, name.size() - 5);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
}

// The template file of `id` in one folder ("custom" or "bundled" in the log lines), or nothing
// when it cannot be read.
std::optional<std::string> read_from_folder(std::string_view kind, const fs::path& dir,
                                            const std::string& id) {
    // The suffix is appended, not swapped in, so an id with a dot stays whole: "v1.2" looks for
    // "v1.2.json".
    const fs::path candidate = dir / (id + ".json");
    log::debug(TARGET, "Checking for {} template at: {}", kind, text::debug_str(candidate.string()));
    // A missing file, a read error and invalid UTF-8 all count as not found here, so the lookup
    // moves on to the next source.
    auto read = read_text(candidate);
    if (!read) {
        log::debug(TARGET, "No {} template '{}' found: {}", kind, id, read.error());
        return std::nullopt;
    }
    log::info(TARGET, "Loaded {} template '{}' from {}", kind, id, text::debug_str(candidate.string()));
    log::debug(TARGET, "Using {} template for '{}'", kind, id);
    return std::move(*read);
}

}  // namespace

void set_bundled_templates_dir(const fs::path& dir) {
    {
        std::unique_lock lock(BUNDLED_DIR_LOCK);
        BUNDLED_DIR = dir;
    }
    log::info(TARGET, "Bundled templates directory set to: {}", text::debug_str(dir.string()));
}

std::optional<fs::path> custom_templates_dir() {
    auto config = platform::user_config_dir();
    if (!config) return std::nullopt;
    return *config / "Quorvantelix v2" / "templates";
}

expected<Template, std::string> get_template(std::string_view id_view) {
    const std::string id(id_view);
    log::info(TARGET, "Loading template: {}", id);
    std::optional<std::string> text;
    if (plain_file_name(id)) {
        if (auto custom = custom_templates_dir()) text = read_from_folder("custom", *custom, id);
        // A text from the custom folder leaves this empty, which skips the bundled folder.
        auto bundled = text ? std::nullopt : bundled_dir();
        if (bundled) text = read_from_folder("bundled", *bundled, id);
    }
    if (!text) {
        auto builtin = builtin_template_text(id);
        if (!builtin) {
            std::string available;
            for (const std::string& known : list_template_ids()) {
                if (!available.empty()) available += ", ";
                available += known;
            }
            return unexpected(fmt::format("Template '{}' not found. Available templates: {}", id, available));
        }
        log::debug(TARGET, "Using built-in template for '{}'", id);
        text = std::string(*builtin);
    }
    return validate_and_parse_template(*text);
}

std::vector<std::string> list_template_ids() {
    // These ids must match the ones builtin_template_text answers; a built-in missing here would
    // load by id but not be listed.
    std::vector<std::string> ids = {"daily_standup", "standard_meeting"};
    {
        // The path is used directly here. Calling bundled_dir() inside this block would lock the
        // same mutex twice on one thread, which is not allowed.
        std::shared_lock lock(BUNDLED_DIR_LOCK);  // held while the resource folder is scanned
        std::error_code ec;
        // A folder that does not exist is passed over without a warning.
        if (BUNDLED_DIR && fs::exists(*BUNDLED_DIR, ec))
            add_folder_ids(*BUNDLED_DIR, "Failed to read bundled templates directory: {}", ids);
    }
    if (auto custom = custom_templates_dir()) {
        std::error_code ec;
        if (fs::exists(*custom, ec))
            add_folder_ids(*custom, "Failed to read custom templates directory: {}", ids);
    }
    // Byte order puts capitals first: "Zeta" comes before "alpha".
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<TemplateInfo> list_templates() {
    std::vector<TemplateInfo> out;
    for (const std::string& id : list_template_ids()) {
        auto t = get_template(id);
        if (!t) {
            log::warn(TARGET, "Failed to load template '{}': {}", id, t.error());
            continue;
        }
        out.push_back({id, t->name, t->description});
    }
    return out;
}

}  // namespace qv::summary::templates
