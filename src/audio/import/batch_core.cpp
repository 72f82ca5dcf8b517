/*
 * Supplies the steps that a whole-file job chains: claim the run flag, turn a file into samples,
 * samples into speech segments, segments into text and text into rows. Decoding, conversion and
 * detection run on the blocking pool while the calling thread waits, so their lambdas can capture
 * the caller's locals by reference. Failures come back as text, with a prefix where the step adds
 * one. batch_engine() has to succeed before transcribe_segment(), which uses the engine pointer
 * without checking it.
 */
#include "audio/import/batch_core.hpp"

#include <fmt/format.h>

#include "audio/import/batch_job.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace qv::audio::import {

expected<void, std::string> claim_batch_job(std::atomic<bool>& in_progress, std::atomic<bool>& cancelled,
                                            const char* busy) {
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two simultaneous starts one wins and
    // the other gets the busy text. The cancel flag is cleared after winning, so a refused start
    // cannot wipe a cancel meant for the running job. Nothing here lowers in_progress again; that
    // is left to the claimant.
    if (!in_progress.compare_exchange_strong(idle, true)) return unexpected(std::string(busy));
    cancelled.store(false);
    return {};
}

expected<void, std::string> request_batch_cancel(const std::atomic<bool>& in_progress,
                                                 std::atomic<bool>& cancelled, const char* idle) {
    if (!in_progress.load()) return unexpected(std::string(idle));
    // The run may end between the check and this store. The request then stays set until the next
    // claim_batch_job() clears it.
    cancelled.store(true);
    return {};
}

void emit_event(const ImportServices& services, const std::string& event, const Json& payload) {
    if (!services.events) return;
    (void)services.events->emit(event, payload);
}

std::uint32_t sub_step(std::uint32_t base, std::uint32_t report) {
    // Scales a report of 0 to 100 down to 0 to 5 and drops the fraction: with base 20, a report of
    // 50 gives 2.5, cut to 2, so the result is 22.
    return base + static_cast<std::uint32_t>(static_cast<float>(report) * 0.05f);
}

expected<std::optional<database::repositories::engine_choice::EngineChoice>, std::string> read_engine_choice(
    state::AppState& state, const char* failure_prefix) {
    auto conn = state.db_manager.pool().acquire();
    if (!conn) return unexpected(failure_prefix + conn.error().to_string());
    auto choice = database::repositories::engine_choice::saved_engine_choice(conn->get());
    // An empty optional from the repository is a success and passes through as such; the prefix
    // marks failures of the pool or of the query.
    if (!choice) return unexpected(failure_prefix + choice.error().to_string());
    return std::move(*choice);
}

expected<decoder::DecodedAudio, std::string> decode_file(const ImportServices& services,
                                                         const std::filesystem::path& path,
                                                         const decoder::ProgressCallback& progress,
                                                         const char* join_error) {
    auto decoded = await_blocking(
        [&] { return decoder::decode_audio_file_with_progress(path, progress, services.ffmpeg); },
        join_error);
    // Two results are nested here. The outer one fails when the task threw, and its text starts
    // with join_error; the inner one is the decoder's own error, passed on unchanged.
    if (!decoded) return unexpected(std::move(decoded).error());
    if (!*decoded) return unexpected(std::move(*decoded).error());
    return std::move(**decoded);
}

expected<std::vector<float>, std::string> convert_to_16k_mono(decoder::DecodedAudio& decoded,
                                                              const decoder::ProgressCallback& progress,
                                                              const char* join_error) {
    auto converted =
        await_blocking([&] { return decoded.to_whisper_format_with_progress(progress); }, join_error);
    // The conversion returns plain samples, so an exception is its one way to fail, and there is a
    // single layer to unwrap. On that path the function returns before it touches decoded.samples.
    if (!converted) return unexpected(std::move(converted).error());
    decoded.samples = {};
    return std::move(*converted);
}

expected<std::vector<vad::SpeechSegment>, std::string> find_speech(const ImportServices& services,
                                                                   std::vector<float> samples,
                                                                   const vad::VadProgress& report) {
    auto detected = await_blocking(
        [&] {
            auto out = detect_speech(services, samples, VAD_REDEMPTION_MS, report);
            samples = {};  // the whole-file buffer goes once detection ends
            return out;
        },
        "VAD task panicked");
    if (!detected) return unexpected(std::move(detected).error());
    // An error reported by the detector gets this prefix, while an exception has already been
    // worded by await_blocking() as "VAD task panicked: <text>".
    if (!*detected) return unexpected("VAD processing failed: " + detected->error());
    return std::move(**detected);
}

expected<RecognizedSegment, std::string> transcribe_segment(const BatchEngine& engine,
                                                            const std::vector<float>& samples,
                                                            const std::optional<std::string>& language,
                                                            std::size_t index) {
    auto r = engine.engine->transcribe_segment(samples, language);
    if (!r)
        return unexpected(fmt::format("{} transcription failed on segment {}: {}", engine.descriptor->name,
                                      index, r.error()));
    return std::move(*r);
}

std::vector<recording::StoredTranscriptSegment> stored_rows_of(const std::vector<TranscribedPiece>& pieces) {
    std::vector<recording::StoredTranscriptSegment> rows;
    rows.reserve(pieces.size());
    for (const auto& p : pieces) {
        recording::StoredTranscriptSegment row;
        row.id = "transcript-" + recording::new_uuid_v4();
        // A piece of nothing but whitespace is not dropped: it yields a row with empty text, so
        // rows and pieces match one to one.
        row.text = std::string(unicode::trim_unicode(p.text));
        row.timestamp = recording::rfc3339(timefmt::now_utc());
        // Milliseconds become seconds: a piece from 1500 to 4000 gets start 1.5, end 4.0 and
        // duration 2.5.
        row.audio_start_time = p.start_ms / 1000.0;
        row.audio_end_time = p.end_ms / 1000.0;
        row.duration = *row.audio_end_time - *row.audio_start_time;
        rows.push_back(std::move(row));
    }
    return rows;
}

expected<void, std::string> load_wanted_model(transcription::LocalRecognizer& engine,
                                              const std::string& wanted, const std::string& name,
                                              const ModelLoadTexts& texts, bool loaded_log) {
    const std::optional<std::string> current = engine.get_current_model();
    if (current && *current == wanted) {
        if (loaded_log) log::info(texts.target, "{} model '{}' already loaded", name, wanted);
        return {};
    }
    log::info(texts.target, "Loading {} model '{}' (current: {})", name, wanted, text::debug_opt(current));
    // Discovery failing does not end the job, since the load below is still tried and its result
    // decides.
    if (auto found = engine.find_models(); !found)
        log::warn(texts.target, "{}", fmt::format(fmt::runtime(texts.discovery_failed), found.error()));
    // Both texts are parsed at run time, so the compiler does not check their placeholders. A name
    // other than name, wanted or error in load_failed makes fmt throw instead of returning an
    // error.
    if (auto loaded = engine.load_model(wanted); !loaded)
        return unexpected(fmt::format(fmt::runtime(texts.load_failed), fmt::arg("name", name),
                                      fmt::arg("wanted", wanted), fmt::arg("error", loaded.error())));
    if (loaded_log) log::info(texts.target, "{} model '{}' loaded successfully", name, wanted);
    return {};
}

expected<BatchEngine, std::string> batch_engine(
    const std::shared_ptr<const transcription::EngineRegistry>& engines,
    const std::optional<std::string>& provider,
    const std::function<expected<std::string, std::string>(const transcription::EngineDescriptor&)>& wanted,
    const ModelLoadTexts& texts, bool loaded_log) {
    const transcription::EngineDescriptor* descriptor = engines ? engines->for_job(provider) : nullptr;
    if (!descriptor) return unexpected(std::string("No local speech recognition engine is available"));
    // The slot's getter may itself be unset, which counts as an empty slot. The result shares
    // ownership of the engine, so it survives the slot being emptied during the job, but it holds
    // the descriptor as a plain pointer.
    BatchEngine out{descriptor, descriptor->slot.get ? descriptor->slot.get() : nullptr};
    if (!out.engine) return unexpected(descriptor->name + " engine not initialized");
    // The model is picked after the engine is known to exist, and a refusal from the callback
    // returns before anything is loaded.
    auto model = wanted(*descriptor);
    if (!model) return unexpected(std::move(model).error());
    if (auto ready = load_wanted_model(*out.engine, *model, descriptor->name, texts, loaded_log); !ready)
        return unexpected(std::move(ready).error());
    return out;
}

}  // namespace qv::audio::import
