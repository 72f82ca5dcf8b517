/*
 * Runs one summary job from provider lookup to the final database write, and tracks running jobs
 * so they can be cancelled. The background entry point calls the job body, which takes the engine
 * guard if needed, resolves provider settings, sizes the chunks, looks for reusable English text,
 * runs the pipeline and records the outcome. A run is identified by meeting id plus start instant;
 * the registry and the database writes both compare that instant, so a superseded run leaves newer
 * state alone. Start instants must therefore differ between runs, and a token has to be registered
 * before it can be cancelled.
 */
#include "summary/summary_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "database/repositories/meeting.hpp"
#include "database/repositories/setting.hpp"
#include "database/repositories/summary.hpp"
#include "summary/http_policy.hpp"
#include "summary/language.hpp"
#include "summary/processor/markdown.hpp"
#include "summary/processor/result.hpp"
#include "summary/summary_engine/models.hpp"
#include "summary/templates/loader.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace qv::summary {
namespace {

namespace fs = std::filesystem;
using database::Instant;
using database::repositories::meeting::MeetingsRepository;
using database::repositories::setting::SettingsRepository;
using database::repositories::summary::INTERRUPTED_ERROR;
using database::repositories::summary::SummaryProcessesRepository;

constexpr const char* TARGET = "app_lib::summary::service";

// One running job per meeting. The start instant tells two runs of the same meeting apart, since
// the map key alone cannot.
struct RegisteredCancellation {
    rt::CancellationToken token;
    Instant start_time;
};

std::mutex registry_mutex;  // guards registry
std::map<std::string, RegisteredCancellation>& registry() {
    // Function-local static, so the map is built on first use whatever the order of static
    // initialisation elsewhere.
    static std::map<std::string, RegisteredCancellation> entries;
    return entries;
}

// The meeting's registration when it belongs to the run started at `start_time`; registry_mutex held.
RegisteredCancellation* registered(const std::string& meeting_id, Instant start_time) {
    // Returns a pointer into the map, so it may be used only until the lock is released: another
    // thread could then erase the entry. Null means either no entry or an entry of another run.
    auto& entries = registry();
    auto it = entries.find(meeting_id);
    return it != entries.end() && it->second.start_time == start_time ? &it->second : nullptr;
}

std::mutex last_start_mutex;  // guards last_start
// Empty until the first start of this process is handed out; that first start is then accepted
// unchanged.
std::optional<Instant> last_start;

// Leaves room in the context window beside the transcript chunk. The values are unsigned, so the
// comparison prevents wrap-around: 4096 gives 3796, while 300 or less gives 0.
std::uint64_t minus_reserve(std::uint64_t context) {
    return context > CONTEXT_RESERVE ? context - CONTEXT_RESERVE : 0;
}

// Everything the provider needs, resolved before the pipeline runs.
struct ProviderSetup {
    // Stays empty for the saved-endpoint and local policies, and for a custom record stored
    // without a key.
    std::string api_key;
    std::optional<std::string> ollama_endpoint;
    std::optional<std::string> custom_endpoint;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
};

// Reads just the settings that the provider's endpoint policy calls for; the other fields keep
// their empty defaults. Any error text returned here becomes the failure stored for the run. The
// pool must be non-null, and so must the secret store for the fixed-host and custom policies.
expected<ProviderSetup, std::string> resolve_provider(LLMProvider provider, const SummaryJobInputs& in,
                                                      const SummaryJobDeps& deps) {
    ProviderSetup out;
    database::Pool& pool = *in.pool;
    using llm_providers::EndpointPolicy;
    switch (provider_info(provider).endpoint) {
        case EndpointPolicy::FixedHost: {
            auto key = SettingsRepository::get_api_key(pool, *deps.secrets, in.model);
            // A failed lookup and a missing key are reported apart, so a storage problem is not
            // mistaken for an unconfigured provider.
            if (!key)
                return unexpected(
                    fmt::format("Failed to retrieve API key for {}: {}", in.model, key.error().to_string()));
            if (!*key || (*key)->empty())
                return unexpected(fmt::format("API key not found for {}", in.model));
            out.api_key = **key;
            break;
        }
        case EndpointPolicy::SavedEndpoint: {
            auto config = SettingsRepository::get_model_config(pool);
            // A read error ends the run instead of leaving the endpoint unset, because unset means
            // the default local endpoint, and the transcript would go somewhere the user had not
            // chosen.
            if (!config)
                return unexpected(std::string(
                    "Could not load the saved Ollama endpoint. No fallback endpoint was contacted."));
            // No config row, no endpoint and a blank endpoint are treated alike: the field stays
            // unset. A non-blank value must pass canonicalisation or the run fails.
            if (*config && (*config)->ollamaEndpoint &&
                !unicode::trim_unicode(*(*config)->ollamaEndpoint).empty()) {
                auto canonical = canonical_ai_endpoint(*(*config)->ollamaEndpoint);
                if (!canonical) return unexpected(canonical.error());
                out.ollama_endpoint = *canonical;
            }
            break;
        }
        case EndpointPolicy::CustomRecord: {
            auto config = SettingsRepository::get_custom_openai_config(pool, *deps.secrets);
            if (!config)
                return unexpected("Failed to retrieve custom OpenAI config: " + config.error().to_string());
            if (!*config)
                return unexpected(std::string("Custom OpenAI provider selected but no configuration found"));
            auto canonical = canonical_ai_endpoint((*config)->endpoint);
            if (!canonical) return unexpected(canonical.error());
            log::info(TARGET, "Using the configured custom OpenAI endpoint");
            out.custom_endpoint = *canonical;
            // The key is optional here, unlike for fixed hosts, so an absent one becomes an empty
            // string and not an error.
            out.api_key = (*config)->apiKey.value_or(std::string());
            out.max_tokens = (*config)->maxTokens;
            out.temperature = (*config)->temperature;
            out.top_p = (*config)->topP;
            break;
        }
        case EndpointPolicy::Local:
            break;
    }
    return out;
}

// Picks the chunk size in tokens that the pipeline works with. A failed lookup does not fail the
// run; it falls back to a small fixed size. The value is also part of the cache source, so a
// changed context size changes that source.
std::uint64_t token_threshold(LLMProvider provider, const SummaryJobInputs& in, const SummaryJobDeps& deps,
                              const std::optional<std::string>& ollama_endpoint) {
    switch (provider) {
        case LLMProvider::Ollama: {
            // An unset lookup callback is turned into an error value, so it takes the same
            // fallback path as a lookup that failed.
            auto context = deps.ollama_context ? deps.ollama_context(in.model_name, ollama_endpoint)
                                               : expected<std::uint64_t, std::string>(
                                                     unexpected(std::string("no Ollama context lookup")));
            if (!context) {
                log::warn(TARGET, "Failed to fetch context for {}: {}. Using default 4000", in.model_name,
                          context.error());
                // Used as it is, without subtracting the reserve, unlike the built-in fallback
                // below.
                return OLLAMA_FALLBACK_THRESHOLD;
            }
            const std::uint64_t threshold = minus_reserve(*context);
            log::info(TARGET, "✓ Using dynamic context for {}: {} tokens (chunk size: {})", in.model_name,
                      *context, threshold);
            return threshold;
        }
        case LLMProvider::BuiltInAI: {
            auto model = summary_engine::get_model_by_name(in.model_name);
            if (!model) {
                log::warn(TARGET, "Unknown model: {}, using default 2048", in.model_name);
                // The reserve applies to the fallback too: 2048 - 300 gives a threshold of 1748.
                return minus_reserve(BUILTIN_FALLBACK_CONTEXT);
            }
            const std::uint64_t threshold = minus_reserve(model->context_size);
            log::info(TARGET, "✓ Using BuiltInAI context size: {} tokens (chunk size: {})",
                      model->context_size, threshold);
            return threshold;
        }
        default:
            return CLOUD_TOKEN_THRESHOLD;
    }
}

// Looks in the meeting's stored row for English markdown that can stand in for the first
// generation pass. The cache is optional, so a database error or unreadable JSON is logged and
// answered with nothing, which leads to a full generation.
std::optional<std::string> cached_english(const SummaryJobInputs& in,
                                          const processor::SummaryCacheSource& source) {
    auto row = SummaryProcessesRepository::get_process(*in.pool, in.meeting_id);
    if (!row) {
        log::warn(
            TARGET,
            "Failed to load prior summary row for cache lookup (meeting_id={}): {}. Falling back to full "
            "pass-1 generation.",
            in.meeting_id, row.error().to_string());
        return std::nullopt;
    }
    // No row, or a row without a result, is the ordinary case of a first summary and is not
    // logged.
    if (!*row || !(*row)->result) return std::nullopt;
    auto cached = processor::extract_cached_english_markdown(*(*row)->result, source, in.summary_language);
    if (!cached) {
        log::warn(TARGET, "Cached summary result for meeting_id={} is not valid JSON ({}); ignoring cache.",
                  in.meeting_id, cached.error());
        return std::nullopt;
    }
    return *cached;
}

// The update reports three outcomes: a database error, true when this run's row was changed, and
// false when the row no longer belongs to this run. None is passed back, as the job has nothing
// further to do.
void finish_cancelled(const SummaryJobInputs& in) {
    auto r = SummaryProcessesRepository::update_process_cancelled(*in.pool, in.meeting_id, in.start_time);
    if (!r) {
        log::error(TARGET, "Failed to update DB status to cancelled for {}: {}", in.meeting_id,
                   r.error().to_string());
    } else if (*r) {
        log::info(TARGET, "Summary generation was cancelled for meeting_id: {}", in.meeting_id);
    } else {
        log::warn(TARGET, "Skipped stale summary cancellation for meeting_id: {}", in.meeting_id);
    }
}

// Stores the report, then renames the meeting. The order matters: the write shows whether this run
// is still current, and the title is touched only after it succeeds.
void finish_completed(const SummaryJobInputs& in, const processor::MeetingSummaryOutput& out,
                      const processor::SummaryCacheSource& source, double seconds) {
    log::info(TARGET, "✓ Successfully processed {} chunks for meeting_id: {}. Duration: {:.2f}s",
              out.chunk_count, in.meeting_id, seconds);
    // The source and language are stored with the English text so that a later run can check them
    // in its cache lookup. A result that cannot be built ends the run as failed.
    auto result =
        processor::build_summary_result_json(out.markdown, out.english_markdown, source, in.summary_language,
                                             out.reasoning_stripped, out.normalization_fallback);
    if (!result) {
        SummaryService::update_process_failed(*in.pool, in.meeting_id, result.error(), in.start_time);
        return;
    }
    auto written = SummaryProcessesRepository::update_process_completed(
        *in.pool, in.meeting_id, in.start_time, *result, out.chunk_count, seconds);
    if (!written) {
        log::error(TARGET, "Failed to save completed process for {}: {}", in.meeting_id,
                   written.error().to_string());
        // Not left pending: one attempt to record the run as failed, keeping the previous report.
        SummaryService::update_process_failed(*in.pool, in.meeting_id, INTERRUPTED_ERROR, in.start_time);
        return;
    }
    // A newer run or a cancellation has taken the row. Returning here also keeps the stale
    // report's title off the meeting.
    if (!*written) {
        log::warn(TARGET, "Skipped stale summary completion for meeting_id: {}", in.meeting_id);
        return;
    }
    if (auto title = processor::extract_meeting_name_from_markdown(out.markdown); title && !title->empty()) {
        auto renamed = MeetingsRepository::retitle_meeting(*in.pool, in.meeting_id, *title);
        // The report is already saved at this point, so a failed rename is logged and the run
        // still counts as completed.
        if (!renamed)
            log::error(TARGET, "Failed to update meeting name for {}: {}", in.meeting_id,
                       renamed.error().to_string());
    }
    log::info(TARGET, "Summary saved successfully for meeting_id: {}", in.meeting_id);
}

// The job up to its final write; the caller cleans up. Early failures are written here.
// `held` keeps the engine guard until the caller has cleaned up.
void run_job(const SummaryJobInputs& in, const SummaryJobDeps& deps, audio::EngineLifecycleGuard& held) {
    // A steady clock keeps the duration right if the system time is changed during the run. The
    // measured time includes setup and cache lookup, not just model calls.
    const auto began = std::chrono::steady_clock::now();
    log::info(TARGET, "Starting background processing for meeting_id: {}", in.meeting_id);
    // Returns void so that each early exit can be written as a single return statement that
    // records the error and leaves.
    auto fail = [&](const std::string& error) {
        SummaryService::update_process_failed(*in.pool, in.meeting_id, error, in.start_time);
    };

    // The model field holds the provider's name and is parsed as such; the model itself is in
    // model_name.
    auto provider = from_str(in.model);
    if (!provider) return fail(provider.error());
    auto guard = SummaryService::acquire_local_summary_guard(*provider);
    if (!guard) return fail(guard.error());
    // Handed to the caller at once, so the lock outlives this function on every path, including an
    // exception in a later step.
    held = std::move(*guard);
    auto setup = resolve_provider(*provider, in, deps);
    if (!setup) return fail(setup.error());
    const std::uint64_t threshold = token_threshold(*provider, in, deps, setup->ollama_endpoint);
    if (in.summary_language) log::info(TARGET, "📝 Summary language preference: {}", *in.summary_language);

    // Language detected earlier and saved in the meeting's metadata takes precedence. The
    // transcript is analysed only when that gives nothing, which also covers a failed read.
    std::optional<std::string> detected =
        SummaryService::read_detected_summary_language(*in.pool, in.meeting_id);
    if (!detected) detected = language::detect_summary_language_from_text(in.text);
    if (detected) log::info(TARGET, "📝 Detected transcript summary language: {}", *detected);

    auto tmpl = templates::get_template(in.template_id);
    if (!tmpl) return fail(fmt::format("Failed to load template '{}': {}", in.template_id, tmpl.error()));

    // Collects the inputs whose change should set a new report apart from a stored one. The API
    // key is not among them, so replacing a key leaves the source as it was. The same source
    // serves the lookup below and the final write, which keeps the two comparable.
    processor::CacheSourceInputs cache_inputs;
    cache_inputs.transcript = in.text;
    cache_inputs.custom_prompt = in.custom_prompt;
    cache_inputs.template_id = in.template_id;
    // Taken from the template's content and not just its id, and before the template is moved into
    // the pipeline input further down.
    cache_inputs.template_fingerprint = processor::template_cache_fingerprint(*tmpl);
    cache_inputs.token_threshold = threshold;
    cache_inputs.model_provider = in.model;
    cache_inputs.model_name = in.model_name;
    cache_inputs.ollama_endpoint = setup->ollama_endpoint;
    cache_inputs.custom_openai_endpoint = setup->custom_endpoint;
    cache_inputs.max_tokens = setup->max_tokens;
    cache_inputs.temperature = setup->temperature;
    cache_inputs.top_p = setup->top_p;
    const processor::SummaryCacheSource source = processor::build_summary_cache_source(cache_inputs);
    std::optional<std::string> cached = cached_english(in, source);

    // The client is created even when cached text was found, since the pipeline takes one in
    // either case.
    auto client = inference_http_client(std::chrono::seconds(300));
    if (!client) return fail(client.error());

    processor::MeetingSummaryInput input;
    input.provider = *provider;
    input.model_name = in.model_name;
    input.api_key = setup->api_key;
    input.transcript = in.text;
    input.custom_prompt = in.custom_prompt;
    input.template_id = in.template_id;
    input.tmpl = std::move(*tmpl);
    input.token_threshold = threshold;
    input.ollama_endpoint = setup->ollama_endpoint;
    input.custom_endpoint = setup->custom_endpoint;
    input.max_tokens = setup->max_tokens;
    input.temperature = setup->temperature;
    input.top_p = setup->top_p;
    input.app_data_dir = deps.app_data_dir;
    input.cancel = in.token;
    input.summary_language = in.summary_language;
    input.detected_language = detected;
    input.cached_english = std::move(cached);
    // The wrapper is installed only when a receiver exists, because calling an empty std::function
    // throws. Capturing deps by reference is sound as long as the callback is used within the
    // pipeline call; the meeting and process id are copied once.
    if (deps.on_stage) {
        input.on_stage = [&deps, meeting = in.meeting_id, pid = process_id(in.start_time)](
                             const std::string& stage) { deps.on_stage(meeting, pid, stage); };
    }
    auto out = processor::generate_meeting_summary(**client, input, deps.call);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    if (!out) {
        // A cancelled pipeline comes back as an error. Checking the token first records the run as
        // cancelled instead of storing that error as a failure.
        if (in.token.is_cancelled()) return finish_cancelled(in);
        return fail(out.error());
    }
    finish_completed(in, *out, source, seconds);
}

}  // namespace

// Makes this run the meeting's current one. The registry keeps one copy of the token and the
// caller gets another, so cancellation relies on copies sharing their state.
rt::CancellationToken SummaryService::register_cancellation_token(const std::string& meeting_id,
                                                                  Instant start_time) {
    rt::CancellationToken token;
    {
        std::lock_guard lock(registry_mutex);
        auto& entries = registry();
        auto it = entries.find(meeting_id);
        if (it != entries.end()) {
            // The older run must be cancelled before its entry is overwritten, as the registry
            // holds no other handle to it. The new start instant then turns the old run's later
            // cleanup into a no-op.
            it->second.token.cancel();
            it->second = {token, start_time};
        } else {
            entries.emplace(meeting_id, RegisteredCancellation{token, start_time});
        }
    }
    log::info(TARGET, "Registered cancellation token for meeting: {}", meeting_id);
    return token;
}

// Signals the run and returns without waiting or touching the database; the job records the
// cancelled state when its pipeline stops. A start instant of an older run returns false and
// leaves the current run going.
bool SummaryService::cancel_summary(const std::string& meeting_id, Instant start_time) {
    {
        std::lock_guard lock(registry_mutex);
        if (auto* entry = registered(meeting_id, start_time)) {
            entry->token.cancel();
            log::info(TARGET, "Cancelling summary generation for meeting: {}", meeting_id);
            return true;
        }
    }
    log::warn(TARGET, "No active summary generation found for meeting: {}", meeting_id);
    return false;
}

void SummaryService::cleanup_cancellation_token(const std::string& meeting_id, Instant start_time) {
    std::lock_guard lock(registry_mutex);
    // Suppose a run started at T1 was replaced by one started at T2. When the first finishes, its
    // T1 does not match the stored T2, so the newer run keeps its entry and stays cancellable.
    if (!registered(meeting_id, start_time)) return;
    registry().erase(meeting_id);
    log::info(TARGET, "Cleaned up cancellation token for meeting: {}", meeting_id);
}

// Logs the error before trying to store it, so the cause is kept even if the database write fails.
// A write error or a stale row is logged and not returned.
void SummaryService::update_process_failed(database::Pool& pool, const std::string& meeting_id,
                                           const std::string& error, Instant start_time) {
    log::error(TARGET, "Processing failed for meeting_id {}: {}", meeting_id, error);
    auto r = SummaryProcessesRepository::update_process_failed(pool, meeting_id, error, start_time);
    if (!r) {
        log::error(TARGET, "Failed to update DB status to failed for {}: {}", meeting_id,
                   r.error().to_string());
    } else if (!*r) {
        log::warn(TARGET, "Skipped stale summary failure for meeting_id: {}", meeting_id);
    }
}

void SummaryService::fail_and_cleanup(database::Pool& pool, const std::string& meeting_id,
                                      const std::string& error, Instant start_time) {
    // The failure is recorded before the registry entry goes, the same order as in the background
    // job.
    update_process_failed(pool, meeting_id, error, start_time);
    cleanup_cancellation_token(meeting_id, start_time);
}

// Finds the language by way of the meeting's folder. Read problems are logged and return nothing,
// so callers cannot tell them from a language that was not recorded; a meeting without a folder
// returns nothing silently.
std::optional<std::string> SummaryService::read_detected_summary_language(database::Pool& pool,
                                                                          const std::string& meeting_id) {
    auto meeting = MeetingsRepository::get_meeting_metadata(pool, meeting_id);
    if (!meeting) {
        log::warn(TARGET, "Failed to read meeting metadata for detected summary language (meeting_id={}): {}",
                  meeting_id, meeting.error().to_string());
        return std::nullopt;
    }
    if (!*meeting) {
        log::warn(TARGET, "Meeting not found while reading detected summary language: {}", meeting_id);
        return std::nullopt;
    }
    const auto& folder = (*meeting)->folder_path;
    if (!folder || unicode::trim_unicode(*folder).empty()) return std::nullopt;
    auto value = language::read_language_field_from_metadata(fs::path(*folder),
                                                             language::DETECTED_SUMMARY_LANGUAGE_KEY);
    if (!value) {
        log::warn(TARGET, "Failed to read detected summary language metadata for meeting_id={}: {}",
                  meeting_id, value.error());
        return std::nullopt;
    }
    return *value;
}

expected<audio::EngineLifecycleGuard, std::string> SummaryService::acquire_local_summary_guard(
    LLMProvider provider) {
    // An empty guard counts as success, so callers handle all providers alike and releasing it has
    // no effect.
    if (provider != LLMProvider::BuiltInAI) return audio::EngineLifecycleGuard{};
    auto guard = audio::try_acquire_batch_engine_lock();
    if (!guard) return unexpected(std::string(LOCAL_SUMMARY_BUSY));
    return std::move(*guard);
}

void SummaryService::process_transcript_background(const SummaryJobInputs& inputs,
                                                   const SummaryJobDeps& deps) {
    // Declared outside the try block so that unwinding from an exception does not release the
    // engine before the failure is written and the registry entry removed.
    audio::EngineLifecycleGuard held;
    try {
        run_job(inputs, deps, held);
    } catch (const std::exception& e) {
        log::error(TARGET, "Summary job for meeting_id {} stopped: {}", inputs.meeting_id, e.what());
        // The exception text goes to the log only; the row gets the general interruption message.
        update_process_failed(*inputs.pool, inputs.meeting_id, INTERRUPTED_ERROR, inputs.start_time);
    } catch (...) {
        log::error(TARGET, "Summary job for meeting_id {} stopped", inputs.meeting_id);
        update_process_failed(*inputs.pool, inputs.meeting_id, INTERRUPTED_ERROR, inputs.start_time);
    }
    cleanup_cancellation_token(inputs.meeting_id, inputs.start_time);
    // Assigning an empty guard gives up the engine lock explicitly, as the last step.
    held = audio::EngineLifecycleGuard{};
}

// Gives each run a distinct identity even if the clock stands still or steps back. Three calls
// with the same time t return t, t + 1 µs and t + 2 µs. The lock covers both the comparison and
// the update, so concurrent callers cannot receive the same instant.
Instant next_summary_start(Instant now) {
    std::lock_guard lock(last_start_mutex);
    if (last_start && now <= *last_start) now = *last_start + std::chrono::microseconds(1);
    last_start = now;
    return now;
}

// Distinct starts give distinct ids, since the stamp is finer than the one-microsecond step
// between starts.
std::string process_id(Instant start) { return timefmt::nanos_stamp(start); }

}  // namespace qv::summary
