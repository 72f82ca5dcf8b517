/*
 * Converts the two update records to and from JSON and guards the event that announces the first
 * speech of a recording. Text is parsed strictly, then goes through the same record reader as
 * ready-made JSON values, so both routes accept the same shapes. The chunk and streaming paths
 * share one process-wide flag, so whichever sets it first silences the other until
 * reset_speech_detected clears it at the next recording start.
 */
#include "audio/transcription/transcript_update.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* LOG_TARGET = "app_lib::audio::transcription::worker";

// An object, or an array of exactly the record's fields.
template <class T>
qv::expected<T, std::string> read_record(const qv::Json& value, const char* record_name) {
    return qv::fields::read<T>(value, {record_name, true, true, true});
}

template <class T>
qv::expected<T, std::string> parse_record(std::string_view text, const char* record_name) {
    // A syntax error returns here, before any field is looked at; callers get it through the same
    // string error as a field mismatch.
    auto v = qv::json::parse_strict(text);
    if (!v) return qv::unexpected(v.error());
    return read_record<T>(*v, record_name);
}

}  // namespace

float finite_confidence(float confidence) {
    if (std::isnan(confidence)) return 0.0f;
    // Only infinities are pulled to an end of the range. A finite value outside it, such as 1.7,
    // falls through unchanged.
    if (std::isinf(confidence)) return confidence > 0 ? 1.0f : 0.0f;
    return confidence;
}

// Null loses which non-finite value it stood for: a positive infinity written here reads back as
// 0, while finite_confidence would have made it 1. That is why producers apply finite_confidence
// before storing the value.
qv::Json ConfidenceForm::write(float confidence) {
    return std::isfinite(confidence) ? qv::json::f32(confidence) : qv::Json(nullptr);
}

qv::expected<float, std::string> ConfidenceForm::read(const qv::Json& value) {
    if (value.is_null()) return 0.0f;
    return qv::json::read_as<float>(value);
}

qv::Json to_json(const TranscriptUpdate& u) { return qv::fields::to_json(u); }

qv::expected<TranscriptUpdate, std::string> read_transcript_update(const qv::Json& value) {
    return read_record<TranscriptUpdate>(value, "struct TranscriptUpdate");
}

qv::expected<TranscriptUpdate, std::string> parse_transcript_update(std::string_view text) {
    return parse_record<TranscriptUpdate>(text, "struct TranscriptUpdate");
}

qv::Json to_json(const TranscriptSourceUpdate& u) { return qv::fields::to_json(u); }

qv::expected<TranscriptSourceUpdate, std::string> read_transcript_source_update(const qv::Json& value) {
    return read_record<TranscriptSourceUpdate>(value, "struct TranscriptSourceUpdate");
}

qv::expected<TranscriptSourceUpdate, std::string> parse_transcript_source_update(std::string_view text) {
    return parse_record<TranscriptSourceUpdate>(text, "struct TranscriptSourceUpdate");
}

std::string utc_time_of_day(std::chrono::system_clock::time_point now) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Clamped while still signed, since a negative count cast to unsigned would become a huge
    // number and give an arbitrary time.
    std::uint64_t secs = since < 0 ? 0 : static_cast<std::uint64_t>(since);
    // Whole days drop out through the modulo: 90061 seconds is 25 h 1 min 1 s and prints as
    // "01:01:01".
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
    // Set before the emission, so a failure is logged once and not retried on each later chunk.
    SPEECH_DETECTED_EMITTED.store(true);
    auto sent = events.emit("speech-detected", speech_detected_payload());
    if (sent)
        qv::log::info(LOG_TARGET, "🎤 ✅ First speech detected - successfully emitted speech-detected event");
    else
        qv::log::error(LOG_TARGET, "🎤 ❌ Failed to emit speech-detected event: {}", sent.error());
}

void emit_streaming_speech_detected(qv::shell::EventEmitter& events) {
    // The exchange returns the old value, so of several threads calling this at once only one sees
    // false and emits.
    if (SPEECH_DETECTED_EMITTED.exchange(true)) return;
    (void)events.emit("speech-detected", speech_detected_payload());
}

void reset_speech_detected() {
    SPEECH_DETECTED_EMITTED.store(false);
    qv::log::info(LOG_TARGET, "🔍 SPEECH_DETECTED_EMITTED reset to: {}", SPEECH_DETECTED_EMITTED.load());
}

}  // namespace qv::audio::transcription
