#pragma once
// The general row models. Each declares its fields once (util/fields.hpp), the key of a field being
// its column; `read_row<T>` (database/columns.hpp) builds one from a result row by column name.
#include <cstdint>
#include <optional>
#include <string>

#include "database/columns.hpp"

namespace qv::database::models {

// The row of transcript_settings.
struct TranscriptSetting {
    std::string id;
    std::string provider;
    std::string model;
    std::optional<std::string> whisperApiKey;
    std::optional<std::string> deepgramApiKey;
    std::optional<std::string> elevenLabsApiKey;
    std::optional<std::string> groqApiKey;
    std::optional<std::string> openaiApiKey;

    QV_FIELDS(TranscriptSetting, QV_FIELD(id), QV_FIELD(provider), QV_FIELD(model), QV_FIELD(whisperApiKey),
              QV_FIELD(deepgramApiKey), QV_FIELD(elevenLabsApiKey), QV_FIELD(groqApiKey),
              QV_FIELD(openaiApiKey))
};

// The row of settings (geminiApiKey is not part of it). Key fields hold only keys that earlier
// releases stored in the row.
struct Setting {
    std::string id;
    std::string provider;
    std::string model;
    std::string whisperModel;
    std::optional<std::string> groqApiKey;
    std::optional<std::string> openaiApiKey;
    std::optional<std::string> anthropicApiKey;
    std::optional<std::string> ollamaApiKey;
    std::optional<std::string> openRouterApiKey;
    std::optional<std::string> ollamaEndpoint;
    std::optional<std::string> customOpenAIConfig;  // JSON text

    QV_FIELDS(Setting, QV_FIELD(id), QV_FIELD(provider), QV_FIELD(model), QV_FIELD(whisperModel),
              QV_FIELD(groqApiKey), QV_FIELD(openaiApiKey), QV_FIELD(anthropicApiKey), QV_FIELD(ollamaApiKey),
              QV_FIELD(openRouterApiKey), QV_FIELD(ollamaEndpoint), QV_FIELD(customOpenAIConfig))
};

// One transcript line with the user's corrections applied by the query. The last four fields may be
// left out of the query altogether.
struct Transcript {
    std::string id;
    std::string meeting_id;
    std::string transcript;
    std::string timestamp;
    std::optional<std::string> summary;
    std::optional<std::string> action_items;
    std::optional<std::string> key_points;
    std::optional<double> audio_start_time;
    std::optional<double> audio_end_time;
    std::optional<double> duration;
    std::optional<std::string> speaker;
    std::optional<std::string> translated_text;
    std::optional<std::string> translation_lang;
    std::optional<bool> translation_number_warning;

    QV_FIELDS(Transcript, QV_FIELD(id), QV_FIELD(meeting_id), QV_FIELD(transcript), QV_FIELD(timestamp),
              QV_FIELD(summary), QV_FIELD(action_items), QV_FIELD(key_points), QV_FIELD(audio_start_time),
              QV_FIELD(audio_end_time), QV_FIELD(duration), QV_FIELD(speaker).may_be_unselected(),
              QV_FIELD(translated_text).may_be_unselected(), QV_FIELD(translation_lang).may_be_unselected(),
              QV_FIELD(translation_number_warning).may_be_unselected())
};

// The row of meetings. Its JSON form has the times as instant_text and no folder_path when absent.
struct MeetingModel {
    std::string id;
    std::string title;
    Instant created_at;
    Instant updated_at;
    std::optional<std::string> folder_path;

    QV_FIELDS(MeetingModel, QV_FIELD(id), QV_FIELD(title), QV_FIELD(created_at).as<InstantText>(),
              QV_FIELD(updated_at).as<InstantText>(), QV_FIELD(folder_path).omit_absent())
};

// The row of summary_processes.
struct SummaryProcess {
    std::string meeting_id;
    std::string status;
    Instant created_at;
    Instant updated_at;
    std::optional<std::string> error;
    std::optional<std::string> result;
    std::optional<Instant> start_time;
    std::optional<Instant> end_time;
    std::int64_t chunk_count = 0;
    double processing_time = 0.0;
    std::optional<std::string> metadata;
    std::optional<std::string> result_backup;
    std::optional<Instant> result_backup_timestamp;

    QV_FIELDS(SummaryProcess, QV_FIELD(meeting_id), QV_FIELD(status), QV_FIELD(created_at),
              QV_FIELD(updated_at), QV_FIELD(error), QV_FIELD(result), QV_FIELD(start_time),
              QV_FIELD(end_time), QV_FIELD(chunk_count), QV_FIELD(processing_time), QV_FIELD(metadata),
              QV_FIELD(result_backup), QV_FIELD(result_backup_timestamp))
};

}  // namespace qv::database::models
