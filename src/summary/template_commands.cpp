/*
 * Lets the application list summary templates, read one template's details and check template JSON
 * through named commands. Typed functions do the work and log it; registration wraps them in
 * lambdas that turn their results into JSON. Template errors pass through as plain strings with
 * their text unchanged.
 */
#include "summary/template_commands.hpp"

#include "shell/commands.hpp"
#include "util/log.hpp"

namespace qv::summary {

namespace {
constexpr const char* TARGET = TEMPLATE_COMMANDS_LOG_TARGET;
}

// These overloads give both types one conversion name within the namespace and leave the field
// mapping to the shared helper.
Json to_json(const templates::TemplateInfo& info) { return fields::to_json(info); }
Json to_json(const TemplateDetails& details) { return fields::to_json(details); }

Json api_list_templates() {
    log::info(TARGET, "api_list_templates called");
    const auto found = templates::list_templates();
    log::info(TARGET, "Found {} available templates", found.size());
    // Starts as an array so that an empty list is sent as [] and not as null.
    Json out = Json::array();
    for (const auto& info : found) out.push_back(to_json(info));
    return out;
}

expected<TemplateDetails, std::string> api_get_template_details(const std::string& template_id) {
    log::info(TARGET, "api_get_template_details called for template_id: {}", template_id);
    auto t = templates::get_template(template_id);
    if (!t) return unexpected(std::move(t).error());
    // The id is the one asked for, not a value read from the template. Sections start empty and
    // receive titles only, in template order.
    TemplateDetails details{template_id, t->name, t->description, {}};
    for (const auto& s : t->sections) details.sections.push_back(s.title);
    log::info(TARGET, "Retrieved template details for '{}'", template_id);
    return details;
}

// Returns the template's name as proof of success; the parsed template itself is dropped on
// return.
expected<std::string, std::string> api_validate_template(const std::string& template_json) {
    log::info(TARGET, "api_validate_template called");
    auto t = templates::validate_and_parse_template(template_json);
    if (!t) {
        log::warn(TARGET, "Template validation failed: {}", t.error());
        return unexpected(std::move(t).error());
    }
    log::info(TARGET, "Template '{}' validated successfully", t->name);
    return t->name;
}

// The command and argument names here are the interface callers use, so renaming one breaks them.
void register_template_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using shell::path_arg;
    t.add("api_list_templates", Exec::Task,
          []() -> expected<Json, std::string> { return api_list_templates(); });
    t.add(
        "api_get_template_details", Exec::Task,
        [](std::string id) -> expected<Json, std::string> {
            auto d = api_get_template_details(id);
            if (!d) return unexpected(std::move(d).error());
            return to_json(*d);
        },
        path_arg<std::string>("templateId"));
    t.add(
        "api_validate_template", Exec::Task,
        [](std::string text) -> expected<Json, std::string> {
            auto name = api_validate_template(text);
            if (!name) return unexpected(std::move(name).error());
            return Json(*name);
        },
        arg<std::string>("templateJson"));
}

}  // namespace qv::summary
