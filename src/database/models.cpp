/*
 * Builds row structs from a result row, asking for each column by name, so the order in a SELECT
 * does not matter. Each builder fills a local struct and leaves at the first error, so a caller
 * gets either the complete struct or that column's error. The read macro uses a variable called
 * row from the function around it and returns from that function, so it fits only there.
 */
#include "database/models.hpp"

// Reads one field into `out` or returns the column's error from the enclosing function.
#define QV_READ(out, reader, column)                          \
    do {                                                      \
        auto qv_value_ = reader(row, column);                 \
        if (!qv_value_) return unexpected(qv_value_.error()); \
        out = std::move(*qv_value_);                          \
    } while (false)

namespace qv::database::models {
namespace {

// Reads an optional column that a query may leave out: a missing column gives an absent value.
template <class Reader, class T>
expected<void, DbError> read_if_selected(const Row& row, std::string_view column, Reader reader, T& out) {
    // Looked up before the reader runs, so only a column that is not selected is forgiven; one
    // that is selected but cannot be read still gives an error. When it is missing, `out` keeps
    // what it held, which for the calls here is the empty optional of a new struct.
    if (!row.index_of(column)) return {};
    auto v = reader(row, column);
    if (!v) return unexpected(v.error());
    out = std::move(*v);
    return {};
}

}  // namespace

expected<TranscriptSetting, DbError> TranscriptSetting::from_row(const Row& row) {
    TranscriptSetting s;
    // These three fields have no way to say absent, so they use the plain reader, while the key
    // columns use the one whose result can be empty.
    QV_READ(s.id, read_text, "id");
    QV_READ(s.provider, read_text, "provider");
    QV_READ(s.model, read_text, "model");
    QV_READ(s.whisperApiKey, read_optional_text, "whisperApiKey");
    QV_READ(s.deepgramApiKey, read_optional_text, "deepgramApiKey");
    QV_READ(s.elevenLabsApiKey, read_optional_text, "elevenLabsApiKey");
    QV_READ(s.groqApiKey, read_optional_text, "groqApiKey");
    QV_READ(s.openaiApiKey, read_optional_text, "openaiApiKey");
    return s;
}

expected<Setting, DbError> Setting::from_row(const Row& row) {
    Setting s;
    QV_READ(s.id, read_text, "id");
    QV_READ(s.provider, read_text, "provider");
    QV_READ(s.model, read_text, "model");
    QV_READ(s.whisperModel, read_text, "whisperModel");
    QV_READ(s.groqApiKey, read_optional_text, "groqApiKey");
    QV_READ(s.openaiApiKey, read_optional_text, "openaiApiKey");
    QV_READ(s.anthropicApiKey, read_optional_text, "anthropicApiKey");
    QV_READ(s.ollamaApiKey, read_optional_text, "ollamaApiKey");
    QV_READ(s.openRouterApiKey, read_optional_text, "openRouterApiKey");
    QV_READ(s.ollamaEndpoint, read_optional_text, "ollamaEndpoint");
    // Taken over as text; the JSON is not parsed at this point.
    QV_READ(s.customOpenAIConfig, read_optional_text, "customOpenAIConfig");
    return s;
}

expected<Transcript, DbError> Transcript::from_row(const Row& row) {
    Transcript t;
    QV_READ(t.id, read_text, "id");
    QV_READ(t.meeting_id, read_text, "meeting_id");
    QV_READ(t.transcript, read_text, "transcript");
    QV_READ(t.timestamp, read_text, "timestamp");
    QV_READ(t.summary, read_optional_text, "summary");
    QV_READ(t.action_items, read_optional_text, "action_items");
    QV_READ(t.key_points, read_optional_text, "key_points");
    // The three numbers are read independently: start 2.0, end 5.0 and duration 4.0 come back just
    // so, without a check against each other.
    QV_READ(t.audio_start_time, read_optional_real, "audio_start_time");
    QV_READ(t.audio_end_time, read_optional_real, "audio_end_time");
    QV_READ(t.duration, read_optional_real, "duration");
    // From here on the query may omit the column. The helper hands its error back as a value,
    // where the macro would return by itself, so each call has to pass it on.
    if (auto r = read_if_selected(row, "speaker", read_optional_text, t.speaker); !r)
        return unexpected(r.error());
    if (auto r = read_if_selected(row, "translated_text", read_optional_text, t.translated_text); !r) {
        return unexpected(r.error());
    }
    if (auto r = read_if_selected(row, "translation_lang", read_optional_text, t.translation_lang); !r) {
        return unexpected(r.error());
    }
    if (auto r = read_if_selected(row, "translation_number_warning", read_optional_flag,
                                  t.translation_number_warning);
        !r) {
        return unexpected(r.error());
    }
    return t;
}

expected<MeetingModel, DbError> MeetingModel::from_row(const Row& row) {
    MeetingModel m;
    QV_READ(m.id, read_text, "id");
    QV_READ(m.title, read_text, "title");
    QV_READ(m.created_at, read_instant, "created_at");
    QV_READ(m.updated_at, read_instant, "updated_at");
    QV_READ(m.folder_path, read_optional_text, "folder_path");
    return m;
}

expected<SummaryProcess, DbError> SummaryProcess::from_row(const Row& row) {
    SummaryProcess p;
    QV_READ(p.meeting_id, read_text, "meeting_id");
    QV_READ(p.status, read_text, "status");
    QV_READ(p.created_at, read_instant, "created_at");
    QV_READ(p.updated_at, read_instant, "updated_at");
    QV_READ(p.error, read_optional_text, "error");
    QV_READ(p.result, read_optional_text, "result");
    // Either end may be absent in the struct, whereas created_at and updated_at must yield an
    // instant.
    QV_READ(p.start_time, read_optional_instant, "start_time");
    QV_READ(p.end_time, read_optional_instant, "end_time");
    QV_READ(p.chunk_count, read_integer, "chunk_count");
    QV_READ(p.processing_time, read_real, "processing_time");
    QV_READ(p.metadata, read_optional_text, "metadata");
    QV_READ(p.result_backup, read_optional_text, "result_backup");
    QV_READ(p.result_backup_timestamp, read_optional_instant, "result_backup_timestamp");
    return p;
}

}  // namespace qv::database::models
