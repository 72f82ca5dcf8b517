#pragma once
// The general row models. Each is built from a result row by column name (a query may select its
// columns in any order, and more than the record reads); the first field that cannot be read fails
// the row with the error of that column.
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

    static expected<TranscriptSetting, DbError> from_row(const Row& row);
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

    static expected<Setting, DbError> from_row(const Row& row);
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

    static expected<Transcript, DbError> from_row(const Row& row);
};

// The row of meetings.
struct MeetingModel {
    std::string id;
    std::string title;
    Instant created_at;
    Instant updated_at;
    std::optional<std::string> folder_path;

    static expected<MeetingModel, DbError> from_row(const Row& row);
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

    static expected<SummaryProcess, DbError> from_row(const Row& row);
};

}  // namespace qv::database::models
