#pragma once
// SummaryService: the background job that turns one meeting's transcript into its stored report, and
// the registry of running jobs through which a job is cancelled.
//
//   auto token = SummaryService::register_cancellation_token(meeting, start);  // cancels an older run
//   rt::spawn("summary", [=] { SummaryService::process_transcript_background(inputs, deps); });
//   SummaryService::cancel_summary(meeting, start);                           // true: it was that run
//
// A run is its meeting and its start instant; every final write of a run acts only on the row that
// is still that run's pending row, so a superseded or cancelled run never overwrites a newer state.
// The job writes exactly one final state, emits no events, and always leaves its registry entry and
// the engine lock behind it: an exception ends it as failed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine_lifecycle_lock.hpp"
#include "database/columns.hpp"
#include "database/pool.hpp"
#include "platform/secret_store.hpp"
#include "rt/cancellation_token.hpp"
#include "summary/llm_provider.hpp"
#include "summary/processor/pipeline.hpp"
#include "util/expected.hpp"

namespace qv::summary {

inline constexpr const char* LOCAL_SUMMARY_BUSY =
    "Finish recording before running a local summary, or wait for the current local AI job to finish.";
// The event that tells the pages which stage a run is in: {meeting_id, process_id, stage}.
inline constexpr const char* SUMMARY_PROGRESS_EVENT = "summary-progress";
inline constexpr std::uint64_t CLOUD_TOKEN_THRESHOLD = 100000;
inline constexpr std::uint64_t OLLAMA_FALLBACK_THRESHOLD = 4000;
inline constexpr std::uint64_t CONTEXT_RESERVE = 300;
inline constexpr std::uint64_t BUILTIN_FALLBACK_CONTEXT = 2048;

// What a run was asked for; `start_time` is the very instant bound when its row was reset.
struct SummaryJobInputs {
    std::shared_ptr<database::Pool> pool;
    std::string meeting_id;
    std::string text;
    std::string model;
    std::string model_name;
    std::string custom_prompt;
    std::string template_id;
    std::optional<std::string> summary_language;
    rt::CancellationToken token;
    database::Instant start_time{};
};

// What the job uses of the program: keys, the Ollama context lookup, the application data folder
// and the model call.
struct SummaryJobDeps {
    std::shared_ptr<platform::SecretStore> secrets;
    // The context size of an Ollama model at an endpoint (none: the default local one).
    std::function<expected<std::uint64_t, std::string>(const std::string&, const std::optional<std::string>&)>
        ollama_context;
    std::optional<std::filesystem::path> app_data_dir;
    processor::SummaryCall call = generate_summary;
    // Sends "summary-progress" for a run (its meeting, process id and stage); may be empty.
    std::function<void(const std::string& meeting_id, const std::string& process_id,
                       const std::string& stage)>
        on_stage;
};

class SummaryService {
public:
    static rt::CancellationToken register_cancellation_token(const std::string& meeting_id,
                                                             database::Instant start_time);
    static bool cancel_summary(const std::string& meeting_id, database::Instant start_time);
    static void cleanup_cancellation_token(const std::string& meeting_id, database::Instant start_time);

    static void update_process_failed(database::Pool& pool, const std::string& meeting_id, const std::string& error,
                                      database::Instant start_time);
    static void fail_and_cleanup(database::Pool& pool, const std::string& meeting_id, const std::string& error,
                                 database::Instant start_time);

    static std::optional<std::string> read_detected_summary_language(database::Pool& pool,
                                                                     const std::string& meeting_id);
    // The engine guard for the built-in provider (no guard for the others), or LOCAL_SUMMARY_BUSY.
    static expected<audio::EngineLifecycleGuard, std::string> acquire_local_summary_guard(LLMProvider provider);

    static void process_transcript_background(const SummaryJobInputs& inputs, const SummaryJobDeps& deps);
};

// Strictly increasing run starts at the database's microsecond resolution: a `now` not later than
// the last start becomes the last plus one microsecond.
database::Instant next_summary_start(database::Instant now);
// A run's process id: its start as RFC 3339 UTC with nine fraction digits and "Z".
std::string process_id(database::Instant start);

}  // namespace qv::summary
