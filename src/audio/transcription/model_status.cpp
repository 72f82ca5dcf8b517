/*
 * Builds model statuses and turns them into JSON, log text and the LocalModel record. The
 * factories set the kind and the fields belonging to it, leaving the others at their defaults. The
 * debug text is derived from the JSON form, so a change to to_json also changes what the logs and
 * LocalModel::status_debug show.
 */
#include "audio/transcription/model_status.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace qv::audio::transcription {

ModelStatus ModelStatus::downloading(std::uint8_t progress) {
    ModelStatus s(Kind::Downloading);
    s.progress_ = progress;
    return s;
}
ModelStatus ModelStatus::error(std::string text) {
    ModelStatus s(Kind::Error);
    s.error_ = std::move(text);
    return s;
}
ModelStatus ModelStatus::corrupted(std::uint64_t file_size, std::uint64_t expected_min_size) {
    ModelStatus s(Kind::Corrupted);
    s.file_size_ = file_size;
    s.expected_min_size_ = expected_min_size;
    return s;
}

// A kind without data becomes a bare string, any other an object with a single key, the kind's
// name. debug() depends on exactly these shapes. The ordered JSON type keeps file_size ahead of
// expected_min_size in both forms.
nlohmann::ordered_json ModelStatus::to_json() const {
    using J = nlohmann::ordered_json;
    switch (kind_) {
        case Kind::Available:
            return "Available";
        case Kind::Missing:
            return "Missing";
        case Kind::Downloading:
            return J{{"Downloading", J{{"progress", progress_}}}};
        case Kind::Error:
            return J{{"Error", error_}};
        case Kind::Corrupted:
            return J{{"Corrupted", J{{"file_size", file_size_}, {"expected_min_size", expected_min_size_}}}};
    }
    // Reached only if kind_ holds none of the enumerators; debug() turns this null into an empty
    // string.
    return nullptr;
}

// The JSON form spelled for a log: a bare name, Name("text") for a text payload, or
// Name { field: value, ... } for a record.
std::string ModelStatus::debug() const {
    const auto json = to_json();
    if (json.is_string()) return json.get<std::string>();
    if (!json.is_object() || json.empty()) return "";
    // The object has one entry, so the first is the whole status: its key is the name, its value
    // the payload.
    const auto entry = json.begin();
    const auto& payload = entry.value();
    if (payload.is_string()) return entry.key() + "(" + qv::text::debug_str(payload.get<std::string>()) + ")";
    std::string out = entry.key() + " {";
    // The first field follows the brace after a space, later ones after a comma: progress 5 gives
    // Downloading { progress: 5 }.
    const char* separator = " ";
    for (const auto& field : payload.items()) {
        out += separator + field.key() + ": " + field.value().dump();
        separator = ", ";
    }
    return out + " }";
}

LocalModel to_local_model(const std::string& name, const std::string& path, const ModelStatus& status) {
    LocalModel m;
    m.name = name;
    m.path = path;
    // The sizes of a corrupted file have no field of their own set below; they reach the
    // LocalModel inside this text.
    m.status_debug = status.debug();
    switch (status.kind()) {
        case ModelStatus::Kind::Available:
            m.status = LocalModel::Status::Available;
            break;
        case ModelStatus::Kind::Missing:
            m.status = LocalModel::Status::Missing;
            break;
        case ModelStatus::Kind::Downloading:
            m.status = LocalModel::Status::Downloading;
            // Copied for a running download alone; for other kinds the LocalModel keeps its
            // default progress.
            m.progress = status.progress();
            break;
        case ModelStatus::Kind::Error:
            m.status = LocalModel::Status::Error;
            m.error = status.error_text();
            break;
        case ModelStatus::Kind::Corrupted:
            m.status = LocalModel::Status::Corrupted;
            break;
    }
    return m;
}

}  // namespace qv::audio::transcription
