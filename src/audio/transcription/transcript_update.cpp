#include "audio/transcription/transcript_update.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* LOG_TARGET = "app_lib::audio::transcription::worker";

qv::Json f64(double x) { return std::isfinite(x) ? qv::Json(x) : qv::Json(nullptr); }
qv::Json f32_or_null(float x) { return std::isfinite(x) ? qv::json::f32(x) : qv::Json(nullptr); }

// Maps an object or an array of `fields.size()` values onto the field names; a repeated key or an
// array of another length is refused. Unknown keys are dropped.
qv::expected<qv::Json, std::string> normalise_record(const qv::Json& value,
                                                     const std::vector<std::string>& fields,
                                                     const char* record_name) {
    qv::Json out = qv::Json::object();
    if (value.is_array()) {
        if (value.size() != fields.size())
            return qv::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                              record_name, fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) out[fields[i]] = value[i];
        return out;
    }
    if (!value.is_object()) return qv::unexpected(qv::json::invalid_type(value, record_name));
    // An ordered_json object built by our own parser keeps duplicates out already; a hand-built one
    // cannot hold them either, so only the field set matters here.
    for (const auto& [key, v] : value.items()) {
        for (const auto& f : fields)
            if (key == f) {
                if (out.contains(key)) return qv::unexpected(qv::json::duplicate_field(key));
                out[key] = v;
            }
    }
    return out;
}

template <class T>
qv::expected<T, std::string> required(const qv::Json& record, const std::string& field) {
    auto it = record.find(field);
    if (it == record.end()) return qv::unexpected(qv::json::missing_field(field));
    if constexpr (std::is_floating_point_v<T>) {
        if (it->is_null()) return qv::unexpected(qv::json::invalid_type(*it, sizeof(T) == 4 ? "f32" : "f64"));
    }
    return qv::json::read_as<T>(*it);
}

}  // namespace

float finite_confidence(float confidence) {
    if (std::isnan(confidence)) return 0.0f;
    if (std::isinf(confidence)) return confidence > 0 ? 1.0f : 0.0f;
    return confidence;
}

qv::Json to_json(const TranscriptUpdate& u) {
    qv::Json j = qv::Json::object();
    j["recording_session_id"] = u.recording_session_id;
    j["text"] = u.text;
    j["timestamp"] = u.timestamp;
    j["source"] = u.source;
    j["sequence_id"] = u.sequence_id;
    j["chunk_start_time"] = f64(u.chunk_start_time);
    j["is_partial"] = u.is_partial;
    j["confidence"] = f32_or_null(u.confidence);
    j["audio_start_time"] = f64(u.audio_start_time);
    j["audio_end_time"] = f64(u.audio_end_time);
    j["duration"] = f64(u.duration);
    return j;
}

qv::expected<TranscriptUpdate, std::string> read_transcript_update(const qv::Json& value) {
    static const std::vector<std::string> fields = {"recording_session_id",
                                                    "text",
                                                    "timestamp",
                                                    "source",
                                                    "sequence_id",
                                                    "chunk_start_time",
                                                    "is_partial",
                                                    "confidence",
                                                    "audio_start_time",
                                                    "audio_end_time",
                                                    "duration"};
    auto record = normalise_record(value, fields, "struct TranscriptUpdate");
    if (!record) return qv::unexpected(record.error());
    TranscriptUpdate u;
    if (auto it = record->find("recording_session_id"); it != record->end()) {
        auto id = qv::json::read_as<std::string>(*it);
        if (!id) return qv::unexpected(id.error());
        u.recording_session_id = std::move(*id);
    }
#define QV_READ(field, type)                                 \
    {                                                        \
        auto r = required<type>(*record, #field);            \
        if (!r) return qv::unexpected(std::move(r).error()); \
        u.field = std::move(*r);                             \
    }
    QV_READ(text, std::string)
    QV_READ(timestamp, std::string)
    QV_READ(source, std::string)
    QV_READ(sequence_id, std::uint64_t)
    QV_READ(chunk_start_time, double)
    QV_READ(is_partial, bool)
    if (auto it = record->find("confidence"); it != record->end() && it->is_null()) {
        u.confidence = 0.0f;
    } else {
        QV_READ(confidence, float)
    }
    QV_READ(audio_start_time, double)
    QV_READ(audio_end_time, double)
    QV_READ(duration, double)
#undef QV_READ
    return u;
}

qv::expected<TranscriptUpdate, std::string> parse_transcript_update(std::string_view text) {
    auto v = qv::json::parse_strict(text);
    if (!v) return qv::unexpected(v.error());
    return read_transcript_update(*v);
}

qv::Json to_json(const TranscriptSourceUpdate& u) {
    qv::Json j = qv::Json::object();
    j["recording_session_id"] = u.recording_session_id;
    j["sequence_id"] = u.sequence_id;
    j["source"] = u.source;
    return j;
}

qv::expected<TranscriptSourceUpdate, std::string> read_transcript_source_update(const qv::Json& value) {
    static const std::vector<std::string> fields = {"recording_session_id", "sequence_id", "source"};
    auto record = normalise_record(value, fields, "struct TranscriptSourceUpdate");
    if (!record) return qv::unexpected(record.error());
    TranscriptSourceUpdate u;
    auto id = required<std::string>(*record, "recording_session_id");
    if (!id) return qv::unexpected(id.error());
    auto seq = required<std::uint64_t>(*record, "sequence_id");
    if (!seq) return qv::unexpected(seq.error());
    auto source = required<std::string>(*record, "source");
    if (!source) return qv::unexpected(source.error());
    u.recording_session_id = std::move(*id);
    u.sequence_id = *seq;
    u.source = std::move(*source);
    return u;
}

qv::expected<TranscriptSourceUpdate, std::string> parse_transcript_source_update(std::string_view text) {
    auto v = qv::json::parse_strict(text);
    if (!v) return qv::unexpected(v.error());
    return read_transcript_source_update(*v);
}

std::string utc_time_of_day(std::chrono::system_clock::time_point now) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::uint64_t secs = since < 0 ? 0 : static_cast<std::uint64_t>(since);
    return fmt::format("{:02}:{:02}:{:02}", (secs / 3600) % 24, (secs / 60) % 60, secs % 60);
}

qv::Json speech_detected_payload() {
    qv::Json j = qv::Json::object();
    j["message"] = "Speech activity detected";
    return j;
}

void emit_chunk_speech_detected(qv::shell::EventEmitter& events) {
    bool current = SPEECH_DETECTED_EMITTED.load();
    qv::log::info(LOG_TARGET, "🔍 Checking speech-detected flag: current={}, will_emit={}", current, !current);
    if (current) {
        qv::log::info(LOG_TARGET, "🔍 Speech already detected in this session, not re-emitting");
        return;
    }
    SPEECH_DETECTED_EMITTED.store(true);
    auto sent = events.emit("speech-detected", speech_detected_payload());
    if (sent)
        qv::log::info(LOG_TARGET, "🎤 ✅ First speech detected - successfully emitted speech-detected event");
    else
        qv::log::error(LOG_TARGET, "🎤 ❌ Failed to emit speech-detected event: {}", sent.error());
}

void emit_streaming_speech_detected(qv::shell::EventEmitter& events) {
    if (SPEECH_DETECTED_EMITTED.exchange(true)) return;
    (void)events.emit("speech-detected", speech_detected_payload());
}

void reset_speech_detected() {
    SPEECH_DETECTED_EMITTED.store(false);
    qv::log::info(LOG_TARGET, "🔍 SPEECH_DETECTED_EMITTED reset to: {}", SPEECH_DETECTED_EMITTED.load());
}

}  // namespace qv::audio::transcription
