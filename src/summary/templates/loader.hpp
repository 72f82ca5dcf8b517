#pragma once
// Where report templates come from, in lookup order: the custom folder ("Quorvantelix v2/templates"
// in the user's configuration directory), the resource templates folder set at start-up, and the
// two built-in templates. Every call reads the folders again; nothing is cached.
//
//   set_bundled_templates_dir(resources / "templates");   // once, at start-up
//   auto t = get_template("standard_meeting");            // Template or the error text
//   list_templates();                                     // (id, name, description), ids in byte order
//
// The first source that has a file for the id decides: a file that fails to parse or validate is
// the answer, it does not fall back to the next source. An id holding "/" or a NUL character is
// never looked up in a folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/templates/types.hpp"
#include "util/expected.hpp"

namespace qv::summary::templates {

inline constexpr const char* LOADER_LOG_TARGET = "app_lib::summary::templates::loader";

struct TemplateInfo {
    std::string id;
    std::string name;
    std::string description;
};

// Replaces the process-wide resource templates folder (guarded by a read/write lock).
void set_bundled_templates_dir(const std::filesystem::path& dir);

// The custom folder, or nothing when there is no configuration directory.
std::optional<std::filesystem::path> custom_templates_dir();

expected<Template, std::string> get_template(std::string_view id);
std::vector<std::string> list_template_ids();
std::vector<TemplateInfo> list_templates();

}  // namespace qv::summary::templates
