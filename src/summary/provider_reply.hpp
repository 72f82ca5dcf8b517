#pragma once
// The reader shared by the model-list replies: a JSON object whose required list member (`data`,
// Ollama's `models`) is an array of model records. Duplicate keys, a missing required member or a wrongly
// typed value make the whole reply unreadable; members not named are ignored.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qv::summary {

// Reads each entry of the list member `list` through `entry` (the record's fields named by `fields`), which
// answers the UI record, none to leave the entry out, or why the entry is unreadable.
template <class Model>
expected<std::vector<Model>, std::string> read_model_list(
    std::string_view body, const std::string& list, std::vector<std::string> fields,
    const std::function<expected<std::optional<Model>, std::string>(const json::RecordReader&)>& entry) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return unexpected(std::move(parsed).error());
    auto top = json::RecordReader::open(*parsed, {list});
    if (!top) return unexpected(std::move(top).error());
    const Json* data = top->find(list);
    if (!data) return unexpected(json::missing_field(list));
    if (!data->is_array()) return unexpected(json::invalid_type(*data, "a sequence"));
    std::vector<Model> out;
    for (const Json& item : *data) {
        auto record = json::RecordReader::open(item, fields);
        if (!record) return unexpected(std::move(record).error());
        auto model = entry(*record);
        if (!model) return unexpected(std::move(model).error());
        if (*model) out.push_back(std::move(**model));
    }
    return out;
}

}  // namespace qv::summary
