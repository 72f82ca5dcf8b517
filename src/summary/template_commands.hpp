#pragma once
// The template commands of the meeting page and the template editor:
//   api_list_templates                      -> [{"id","name","description"}, ...] (ids in byte order)
//   api_get_template_details {templateId}   -> {"id","name","description","sections":[titles]}
//   api_validate_template {templateJson}    -> the template's name
// Templates that fail to load are left out of the list; the other two answer the loader's or the
// validator's error text unchanged.
#include <string>

#include "summary/templates/loader.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::shell {
class CommandTable;
}

namespace qv::summary {

inline constexpr const char* TEMPLATE_COMMANDS_LOG_TARGET = "app_lib::summary::template_commands";

struct TemplateDetails {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> sections;

    QV_FIELDS(TemplateDetails, QV_FIELD(id), QV_FIELD(name), QV_FIELD(description), QV_FIELD(sections))
};

Json to_json(const templates::TemplateInfo& info);
Json to_json(const TemplateDetails& details);

Json api_list_templates();
expected<TemplateDetails, std::string> api_get_template_details(const std::string& template_id);
expected<std::string, std::string> api_validate_template(const std::string& template_json);

void register_template_commands(shell::CommandTable& table);

}  // namespace qv::summary

// A template as the list command shows it.
template <>
struct qv::fields::Declared<qv::summary::templates::TemplateInfo> {
    QV_FIELDS(summary::templates::TemplateInfo, QV_FIELD(id), QV_FIELD(name), QV_FIELD(description))
};
