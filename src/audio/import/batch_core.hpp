#pragma once
// The core both whole-file batch jobs (the import and the re-transcription) run a file through: the
// decode, the conversion to 16 kHz mono, the speech detection, the engine with its model, the
// transcription of one segment and the transcript rows of the transcribed pieces. Each step returns
// the same texts for both jobs; the jobs keep their own events, progress figures, cancellation
// checkpoints and log lines around the steps.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/import/services.hpp"
#include "audio/recording/transcripts.hpp"
#include "audio/transcription/engine_registry.hpp"
#include "database/repositories/engine_choice.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::import {

inline constexpr std::uint32_t VAD_REDEMPTION_MS = 2000;
inline constexpr std::size_t MIN_TRANSCRIBED_SAMPLES = 1600;

// One transcribed piece: the engine's text as returned, and the segment's span in milliseconds.
struct TranscribedPiece {
    std::string text;
    double start_ms = 0;
    double end_ms = 0;
};

// Claims a job's in-progress flag and clears its cancel request; `busy` when a run already holds it.
expected<void, std::string> claim_batch_job(std::atomic<bool>& in_progress, std::atomic<bool>& cancelled,
                                            const char* busy);
// Asks the running job to stop at its next checkpoint; `idle` when none runs.
expected<void, std::string> request_batch_cancel(const std::atomic<bool>& in_progress,
                                                 std::atomic<bool>& cancelled, const char* idle);

// Emits a job's event; a lost event changes nothing in the run.
void emit_event(const ImportServices& services, const std::string& event, const Json& payload);

// base + the sub-step of a step's own report, both as the 32-bit float arithmetic of the progress table.
std::uint32_t sub_step(std::uint32_t base, std::uint32_t report);

// The saved engine choice, on a connection of the state's pool; a failure is `failure_prefix` and the
// database's text.
expected<std::optional<database::repositories::engine_choice::EngineChoice>, std::string> read_engine_choice(
    state::AppState& state, const char* failure_prefix);

// The file decoded on the blocking pool (`progress` may be empty); `join_error` names an escaping
// exception.
expected<decoder::DecodedAudio, std::string> decode_file(const ImportServices& services,
                                                         const std::filesystem::path& path,
                                                         const decoder::ProgressCallback& progress,
                                                         const char* join_error);

// The decoded audio as 16 kHz mono, converted on the blocking pool; the decoded samples are released.
expected<std::vector<float>, std::string> convert_to_16k_mono(decoder::DecodedAudio& decoded,
                                                              const decoder::ProgressCallback& progress,
                                                              const char* join_error);

// The speech segments of the samples, found on the blocking pool with the services' probability
// source; the samples go once detection ends. `report` sees the progress and answers whether to go on.
expected<std::vector<vad::SpeechSegment>, std::string> find_speech(const ImportServices& services,
                                                                   std::vector<float> samples,
                                                                   const vad::VadProgress& report);

// The engine a job transcribes with (none while the job has no speech to transcribe).
struct BatchEngine {
    const transcription::EngineDescriptor* descriptor = nullptr;
    std::shared_ptr<transcription::LocalRecognizer> engine;
};

// The engine's text of one segment (number `index` in the job's messages) and its confidence.
using RecognizedSegment = transcription::SegmentTranscript;
expected<RecognizedSegment, std::string> transcribe_segment(const BatchEngine& engine,
                                                            const std::vector<float>& samples,
                                                            const std::optional<std::string>& language,
                                                            std::size_t index);

// The transcript rows of the pieces, in order: fresh ids, the trimmed texts, the time of now, and the
// spans in seconds.
std::vector<recording::StoredTranscriptSegment> stored_rows_of(const std::vector<TranscribedPiece>& pieces);

// How a job words the loading of a model: its log target, the warning of a failed discovery (the
// error is its one argument) and the failure of the load (named arguments {name}, {wanted}, {error}).
struct ModelLoadTexts {
    const char* target;
    const char* discovery_failed;
    const char* load_failed;
};

// The engine with `wanted` loaded: kept when it is the current model, else loaded after a fresh
// discovery (a failed discovery is only logged). `loaded_log` adds the job's lines on a kept or a
// loaded model; `name` is the engine's in the lines and messages.
expected<void, std::string> load_wanted_model(transcription::LocalRecognizer& engine,
                                              const std::string& wanted, const std::string& name,
                                              const ModelLoadTexts& texts, bool loaded_log);

// The engine a job of `provider` runs (the registry's for_job) from its slot, never created here
// ("<name> engine not initialized" while the slot is empty), with the model `wanted` picks for it
// loaded by load_wanted_model.
expected<BatchEngine, std::string> batch_engine(
    const std::shared_ptr<const transcription::EngineRegistry>& engines,
    const std::optional<std::string>& provider,
    const std::function<expected<std::string, std::string>(const transcription::EngineDescriptor&)>& wanted,
    const ModelLoadTexts& texts, bool loaded_log);

}  // namespace qv::audio::import
