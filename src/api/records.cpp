#include "api/records.hpp"

#include "database/columns.hpp"

namespace qv::api {
namespace {

// The value under `key` or its other spelling `alias`; refused when both are given.
expected<const Json*, std::string> find_either(const json::RecordReader& r, const Json& value,
                                               std::string_view key, std::string_view alias) {
    const Json* a = r.find(key);
    const Json* b = nullptr;
    if (value.is_object()) {
        auto it = value.find(std::string(alias));
        if (it != value.end()) b = &*it;
    }
    if (a && b) return unexpected(json::duplicate_field(key));
    return a ? a : b;
}

template <class T>
expected<T, std::string> read_or(const Json* v, T fallback) {
    if (!v) return fallback;
    return json::read_as<T>(*v);
}

}  // namespace

Json to_json(const SavedTranslation& translation) {
    Json j = Json::object();
    j["text"] = translation.text;
    if (translation.target_lang) j["targetLang"] = *translation.target_lang;
    j["numberWarning"] = translation.number_warning;
    return j;
}

Json to_json(const MeetingTranscript& line) {
    Json j = Json::object();
    j["id"] = line.id;
    j["text"] = line.text;
    j["timestamp"] = line.timestamp;
    if (line.source) j["source"] = *line.source;
    if (line.translation) j["translation"] = to_json(*line.translation);
    if (line.audio_start_time) j["audio_start_time"] = *line.audio_start_time;
    if (line.audio_end_time) j["audio_end_time"] = *line.audio_end_time;
    if (line.duration) j["duration"] = *line.duration;
    return j;
}

Json to_json(const MeetingDetails& meeting) {
    Json j = Json::object();
    j["id"] = meeting.id;
    j["title"] = meeting.title;
    j["created_at"] = meeting.created_at;
    j["updated_at"] = meeting.updated_at;
    Json lines = Json::array();
    for (const auto& line : meeting.transcripts) lines.push_back(to_json(line));
    j["transcripts"] = std::move(lines);
    return j;
}

Json to_json(const TranscriptSearchRow& hit) {
    Json j = Json::object();
    j["id"] = hit.meeting_id;
    j["title"] = hit.title;
    j["matchContext"] = hit.match_context;
    j["timestamp"] = hit.timestamp;
    return j;
}

Json meeting_json(const database::models::MeetingModel& meeting) {
    Json j = Json::object();
    j["id"] = meeting.id;
    j["title"] = meeting.title;
    return j;
}

Json meeting_metadata_json(const database::models::MeetingModel& meeting) {
    Json j = Json::object();
    j["id"] = meeting.id;
    j["title"] = meeting.title;
    j["created_at"] = database::instant_text(meeting.created_at);
    j["updated_at"] = database::instant_text(meeting.updated_at);
    if (meeting.folder_path) j["folder_path"] = *meeting.folder_path;
    return j;
}

expected<SavedTranslation, std::string> read_saved_translation(const Json& value) {
    auto r =
        json::RecordReader::open(value, {"text", "targetLang", "numberWarning"}, "struct SavedTranslation");
    if (!r) return unexpected(std::move(r).error());
    SavedTranslation t;
    auto text = r->get<std::string>("text");
    if (!text) return unexpected(std::move(text).error());
    t.text = std::move(*text);

    auto lang = find_either(*r, value, "targetLang", "target_lang");
    if (!lang) return unexpected(std::move(lang).error());
    auto lang_value = read_or<std::optional<std::string>>(*lang, std::nullopt);
    if (!lang_value) return unexpected(std::move(lang_value).error());
    t.target_lang = std::move(*lang_value);

    auto warning = find_either(*r, value, "numberWarning", "number_warning");
    if (!warning) return unexpected(std::move(warning).error());
    auto warning_value = read_or<bool>(*warning, false);  // null is refused: it is not a boolean
    if (!warning_value) return unexpected(std::move(warning_value).error());
    t.number_warning = *warning_value;
    return t;
}

expected<TranscriptSegment, std::string> read_transcript_segment(const Json& value) {
    auto r = json::RecordReader::open(value,
                                      {"id", "text", "timestamp", "speaker", "translation",
                                       "audio_start_time", "audio_end_time", "duration"},
                                      "struct TranscriptSegment");
    if (!r) return unexpected(std::move(r).error());
    TranscriptSegment s;
    for (auto [field, out] : {std::pair{"id", &s.id}, {"text", &s.text}, {"timestamp", &s.timestamp}}) {
        auto v = r->get<std::string>(field);
        if (!v) return unexpected(std::move(v).error());
        *out = std::move(*v);
    }

    auto speaker = find_either(*r, value, "speaker", "source");
    if (!speaker) return unexpected(std::move(speaker).error());
    auto speaker_value = read_or<std::optional<std::string>>(*speaker, std::nullopt);
    if (!speaker_value) return unexpected(std::move(speaker_value).error());
    s.source = std::move(*speaker_value);

    if (const Json* t = r->find("translation"); t && !t->is_null()) {
        auto translation = read_saved_translation(*t);
        if (!translation) return unexpected(std::move(translation).error());
        s.translation = std::move(*translation);
    }

    for (auto [field, out] : {std::pair{"audio_start_time", &s.audio_start_time},
                              {"audio_end_time", &s.audio_end_time},
                              {"duration", &s.duration}}) {
        auto v = r->get<std::optional<double>>(field);
        if (!v) return unexpected(std::move(v).error());
        *out = *v;
    }
    return s;
}

}  // namespace qv::api
