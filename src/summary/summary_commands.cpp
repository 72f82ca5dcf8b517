/*
 * Answers the UI's summary commands: start, poll and cancel a generation, save an edited summary,
 * read and write a meeting's context text, and pick a context document. A start resets the
 * meeting's process row, stores the transcript, registers a cancellation token and hands the work
 * to a background job. The start time identifies that run throughout: it is returned as
 * process_id, and a cancel parses it back to reach the same token and row. Reading and saving a
 * summary share one test of whether there is something to show. The registration function at the
 * end binds command names and arguments to these functions.
 */
#include "summary/summary_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "database/app_state.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/event_emitter.hpp"
#include "shell/plugins.hpp"
#include "summary/commands.hpp"
#include "summary/processor/markdown.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace qv::summary {
namespace {

namespace fs = std::filesystem;
using database::repositories::meeting::MeetingsRepository;
using database::repositories::summary::MeetingSummaryContextRepository;
using database::repositories::summary::SummaryProcessesRepository;
using database::repositories::transcript_chunk::TranscriptChunksRepository;

constexpr const char* TARGET = "app_lib::summary::commands";

// Held by api_process_transcript from before a start is assigned until its answer is ready.
std::mutex SUMMARY_START_LOCK;

std::size_t scalar_count(std::string_view text) { return unicode::character_count(text); }

// The type check has to come first, because get_ref demands that the value really is a string; any
// other type simply answers false.
bool is_text_with(const Json& v, bool (*test)(const std::string&)) { return v.is_string() && test(v.get_ref<const std::string&>()); }

bool has_think_marker(const std::string& text) { return processor::think_marker_regex().is_match(text); }
bool not_blank(const std::string& text) { return !unicode::trim_unicode(text).empty(); }

Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A failed lookup and an unknown meeting both give none, so a missing title does not fail the
// command that asks for it. The flag decides only whether the outcome is logged.
std::optional<std::string> meeting_title(database::Pool& pool, const std::string& meeting_id, bool logged) {
    auto meeting = MeetingsRepository::get_meeting_metadata(pool, meeting_id);
    if (!meeting) {
        if (logged) log::error(TARGET, "Failed to fetch meeting title: {}", meeting.error().to_string());
        return std::nullopt;
    }
    if (!*meeting) {
        if (logged) log::warn(TARGET, "Meeting not found for meeting_id: {}", meeting_id);
        return std::nullopt;
    }
    if (logged) log::info(TARGET, "Fetched meeting title: {}", (*meeting)->title);
    return (*meeting)->title;
}

// The cancelled token wakes the job at once, and the job may record the cancellation before this
// command does: the run was still cancelled by this request.
bool cancelled_by_its_job(database::Pool& pool, const std::string& meeting_id, database::Instant start) {
    // The start time must match as well as the status, so a cancelled row that belongs to another
    // run of the same meeting does not count. A failed read or a missing row answers false.
    auto row = SummaryProcessesRepository::get_process(pool, meeting_id);
    return row && *row && (*row)->start_time == start && unicode::to_lower_unicode((*row)->status) == "cancelled";
}

}  // namespace

// Returns the error text, or none when the length is acceptable. The limit is inclusive and counts
// characters, not bytes, so accented text is not cut short by its encoding.
std::optional<std::string> check_context_length(std::string_view context) {
    if (scalar_count(context) <= SUMMARY_CONTEXT_LIMIT) return std::nullopt;
    return fmt::format("Summary context is too long. Use at most {} characters.", SUMMARY_CONTEXT_LIMIT);
}

// Searches depth first and stops at the first think marker. Under text, content and markdown a
// string is tested and an array is searched element by element; children and summary_json are
// followed by recursion. In {"content":[{"text":T}]} the content array leads to the inner object,
// whose text T is then tested. A bare string or null passed in directly answers false.
bool summary_contains_reasoning_marker(const Json& value) {
    if (value.is_array()) {
        for (const Json& e : value)
            if (summary_contains_reasoning_marker(e)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (key == "text" || key == "content" || key == "markdown") {
            if (is_text_with(member, has_think_marker)) return true;
            if (member.is_array())
                for (const Json& e : member)
                    if (summary_contains_reasoning_marker(e)) return true;
        } else if (key == "children" || key == "summary_json") {
            if (summary_contains_reasoning_marker(member)) return true;
        }
    }
    return false;
}

// True as soon as one "text" string is more than whitespace, looking through arrays, content and
// children. For [{"content":[{"text":" "}],"children":[{"content":[{"text":"Hi"}]}]}] the content
// yields only a blank, then the children yield "Hi" and the answer is true. Null, an empty array
// and blocks without text answer false.
bool blocknote_has_visible_text(const Json& value) {
    if (value.is_array()) {
        for (const Json& e : value)
            if (blocknote_has_visible_text(e)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    if (auto it = value.find("text"); it != value.end() && is_text_with(*it, not_blank)) return true;
    if (auto it = value.find("content"); it != value.end() && blocknote_has_visible_text(*it)) return true;
    if (auto it = value.find("children"); it != value.end() && blocknote_has_visible_text(*it)) return true;
    return false;
}

// Decides whether a stored or submitted summary has anything to show. Three shapes are tried in a
// fixed order: markdown, summary_json, then an object of sections; the first of the two named keys
// that is present settles the answer alone.
bool summary_is_renderable(const Json& value) {
    if (!value.is_object()) return false;
    // A marker rejects the whole value before its shape is considered, even when other parts hold
    // readable text.
    if (summary_contains_reasoning_marker(value)) return false;
    if (auto it = value.find("markdown"); it != value.end()) {
        // A markdown member of another type is a refusal; the code does not fall back to a
        // summary_json beside it.
        if (!it->is_string()) return false;
        // The text is judged after cleaning, so markdown of which cleaning leaves nothing counts
        // as empty.
        return !processor::clean_llm_markdown_detailed(it->get_ref<const std::string&>()).text.empty();
    }
    if (auto it = value.find("summary_json"); it != value.end()) return blocknote_has_visible_text(*it);
    // In the section shape one non-blank block content is enough:
    // {"MeetingName":"Sync","A":{"blocks":[{"content":"Ship"}]}} passes through section A. Members
    // that are not sections, and blocks that are not objects, are passed over rather than making
    // the value invalid.
    for (const auto& [key, section] : value.items()) {
        if (key == "MeetingName" || key == "_section_order" || !section.is_object()) continue;
        auto blocks = section.find("blocks");
        if (blocks == section.end() || !blocks->is_array()) continue;
        for (const Json& block : *blocks) {
            if (!block.is_object()) continue;
            auto content = block.find("content");
            if (content != block.end() && is_text_with(*content, not_blank)) return true;
        }
    }
    return false;
}

// Prepares a stored result for the UI and works on its own copy, so the database row stays as it
// is. A value that is not an object comes back unchanged.
Json redact_flagged_reasoning(Json value) {
    if (!value.is_object()) return value;
    auto flag = value.find("reasoning_stripped");
    // Only a real boolean true counts as the flag. It is copied out here because the erase below
    // may leave the iterator invalid.
    bool flagged = flag != value.end() && flag->is_boolean() && flag->get<bool>();
    if (flagged) value.erase("reasoning");
    if (auto it = value.find("markdown"); it != value.end() && it->is_string()) {
        auto cleaned = processor::clean_llm_markdown_detailed(it->get_ref<const std::string&>());
        *it = cleaned.text;
        flagged = flagged || cleaned.changed;
    }
    // The cache carries its own copy of markdown, which gets the same cleaning; a change in either
    // text is enough to set the flag at the end.
    if (auto cache = value.find("english_cache"); cache != value.end() && cache->is_object()) {
        if (auto md = cache->find("markdown"); md != cache->end() && md->is_string()) {
            auto cleaned = processor::clean_llm_markdown_detailed(md->get_ref<const std::string&>());
            *md = cleaned.text;
            flagged = flagged || cleaned.changed;
        }
    }
    // Written last, since adding a key could invalidate iterators into the object. When nothing
    // was flagged or changed, the key is not added.
    if (flagged) value["reasoning_stripped"] = true;
    return value;
}

// Returns as soon as the job is handed to spawn; the summary itself is later read through
// api_get_summary. Each early return happens before spawn, so an error answer means that no job
// was started by this call.
expected<Json, std::string> api_process_transcript(state::AppState& state, const ProcessTranscriptArgs& args,
                                                   SummaryJobDeps deps,
                                                   const std::function<void(std::function<void()>)>& spawn) {
    // Without an id the transcript gets a fresh one, "meeting-" followed by a UUID.
    const std::string meeting_id = args.meeting_id.value_or("meeting-" + database::repositories::new_uuid_v4());
    log::info(TARGET, "api_process_transcript (native) called for meeting_id: {}, model: {}", meeting_id, args.model);
    const std::string context = args.custom_prompt.value_or(std::string());
    // Checked before the lock and before the first write, so a refused context leaves an existing
    // process row untouched.
    if (auto too_long = check_context_length(context)) return unexpected(*too_long);
    const std::string template_id = args.template_id.value_or(DEFAULT_TEMPLATE_ID);
    std::optional<std::string> language;
    if (args.summary_language) {
        // A blank language is treated like a missing one, and surrounding whitespace is dropped: "
        // de " becomes "de".
        const std::string_view trimmed = unicode::trim_unicode(*args.summary_language);
        if (!trimmed.empty()) language = std::string(trimmed);
    }

    // Taking the time and resetting the row must happen as one step. Otherwise two starts for one
    // meeting could take their times in one order and write the row in the other, leaving it with
    // the older start while the newer job runs.
    std::lock_guard hold(SUMMARY_START_LOCK);
    const auto pool = state.db_manager.shared_pool();
    // This value is the identity of the run: the same start goes into the row, the token, the job
    // inputs and the returned process_id, so all four must keep using it unchanged.
    const database::Instant start = next_summary_start(timefmt::now_utc());
    log::info(TARGET, "Creating or resetting summary process for meeting_id: {}", meeting_id);
    if (auto reset = SummaryProcessesRepository::create_or_reset_process(*pool, meeting_id, start); !reset)
        return unexpected("Failed to initialize process: " + reset.error().to_string());
    if (auto saved = TranscriptChunksRepository::save_transcript_data(*pool, meeting_id, args.text, args.model,
                                                                       args.model_name,
                                                                       args.chunk_size.value_or(DEFAULT_CHUNK_SIZE),
                                                                       args.overlap.value_or(DEFAULT_OVERLAP));
        !saved) {
        // The row has already been reset at this point, so the failure is recorded in it under the
        // same start. The result of that second write is dropped because the caller is told about
        // the first error either way.
        const std::string message = "Failed to save transcript data: " + saved.error().to_string();
        (void)SummaryProcessesRepository::update_process_failed(*pool, meeting_id, message, start);
        return unexpected(message);
    }

    // The job outlives this call and its arguments, so it gets copies of the texts and a shared
    // handle on the pool instead of references.
    SummaryJobInputs inputs;
    inputs.pool = pool;
    inputs.meeting_id = meeting_id;
    inputs.text = args.text;
    inputs.model = args.model;
    inputs.model_name = args.model_name;
    inputs.custom_prompt = context;
    inputs.template_id = template_id;
    inputs.summary_language = language;
    // Registered before the job is spawned and before the UI learns the process_id, so a cancel
    // that quotes the id can find the token even if the job has barely begun.
    inputs.token = SummaryService::register_cancellation_token(meeting_id, start);
    inputs.start_time = start;
    spawn([inputs = std::move(inputs), deps = std::move(deps)] {
        SummaryService::process_transcript_background(inputs, deps);
    });
    log::info(TARGET, "🚀 Background task spawned for meeting_id: {}", meeting_id);

    Json answer = Json::object();
    answer["message"] = "Summary generation started";
    answer["process_id"] = process_id(start);
    return answer;
}

// Answers the state of the meeting's latest process row. Having no row is not an error but the
// status "idle", with the same keys as a full answer and null in place of the missing values.
expected<Json, std::string> api_get_summary(state::AppState& state, const std::string& meeting_id) {
    log::info(TARGET, "api_get_summary (native) called for meeting_id: {}", meeting_id);
    database::Pool& pool = state.db_manager.pool();
    auto row = SummaryProcessesRepository::get_summary_data_for_meeting(pool, meeting_id);
    if (!row) {
        const std::string error = row.error().to_string();
        log::error(TARGET, "Error retrieving summary for {}: {}", meeting_id, error);
        return unexpected("Failed to retrieve summary: " + error);
    }
    Json answer = Json::object();
    if (!*row) {
        log::info(TARGET, "No summary process found for meeting_id: {}", meeting_id);
        answer["status"] = "idle";
        answer["meetingName"] = json_or_null(meeting_title(pool, meeting_id, false));
        answer["meeting_id"] = meeting_id;
        answer["start"] = nullptr;
        answer["end"] = nullptr;
        answer["data"] = nullptr;
        answer["error"] = nullptr;
        return answer;
    }
    const auto& process = **row;
    std::string status = unicode::to_lower_unicode(process.status);
    Json data = nullptr;
    // A result that does not parse is logged and leaves data null. That alone is not an error
    // answer: for a status other than "completed" the status and the stored error go out as they
    // are.
    if (process.result) {
        auto parsed = json::parse_strict(*process.result);
        if (!parsed) {
            log::error(TARGET, "Failed to parse summary result JSON: {}", parsed.error());
        } else {
            // Redaction runs before the test below, so the test judges the very value that would
            // be sent.
            data = redact_flagged_reasoning(std::move(*parsed));
        }
    }
    std::optional<std::string> error = process.error;
    // A completed run with nothing to show is reported as an error with a fixed message. Only the
    // answer changes; the row keeps its status and result. Other statuses may carry data that has
    // not passed this test.
    if (status == "completed" && (data.is_null() || !summary_is_renderable(data))) {
        status = "error";
        data = nullptr;
        error = STORED_SUMMARY_INVALID;
    }
    const std::optional<std::string> title = meeting_title(pool, meeting_id, true);
    log::info(TARGET, "Summary status for {}: {}, has_data: {}, meeting_name: {}", meeting_id, status,
              !data.is_null(), text::debug_opt(title));
    answer["status"] = status;
    answer["meetingName"] = json_or_null(title);
    answer["meeting_id"] = meeting_id;
    // Formatted by the same function as the answer to the start command, so the UI can match the
    // two and pass this text on to a cancel.
    answer["start"] = process.start_time ? Json(process_id(*process.start_time)) : Json(nullptr);
    answer["end"] = process.end_time ? Json(timefmt::db_stamp(*process.end_time)) : Json(nullptr);
    answer["data"] = std::move(data);
    answer["error"] = json_or_null(error);
    return answer;
}

// Cancels one particular run, not whatever happens to be running for the meeting. Having nothing
// to cancel is a normal answer with cancelled false; errors are kept for an unreadable id and a
// failed database update.
expected<Json, std::string> api_cancel_summary(state::AppState& state, const std::string& meeting_id,
                                               const std::string& process_id_text) {
    // The id is the run's start time as text. It is parsed before anything is touched, so a
    // malformed id has no effect.
    auto start = timefmt::parse_timestamp(process_id_text);
    if (!start) return unexpected(std::string("Invalid summary process ID"));
    log::info(TARGET, "api_cancel_summary called for meeting_id: {}", meeting_id);
    // The token is signalled first and the row updated second. If no token is found, the row is
    // left alone.
    const bool found = SummaryService::cancel_summary(meeting_id, *start);
    bool cancelled = false;
    if (found) {
        auto r = SummaryProcessesRepository::update_process_cancelled(state.db_manager.pool(), meeting_id, *start);
        if (!r) {
            const std::string error = r.error().to_string();
            log::error(TARGET, "Failed to update cancellation status for {}: {}", meeting_id, error);
            return unexpected("Failed to update cancellation status: " + error);
        }
        // When the update reports false, the row is read again to tell two cases apart: the job
        // recorded this cancellation first, which counts as cancelled, or the run had already
        // ended another way, which does not.
        cancelled = *r || cancelled_by_its_job(state.db_manager.pool(), meeting_id, *start);
        if (cancelled) {
            log::info(TARGET, "Successfully cancelled summary generation for meeting_id: {}", meeting_id);
        } else {
            log::info(TARGET, "Summary generation was already terminal for meeting_id: {}", meeting_id);
        }
    }
    Json answer = Json::object();
    answer["cancelled"] = cancelled;
    answer["meeting_id"] = meeting_id;
    answer["message"] = cancelled ? "Summary generation cancelled successfully"
                        : found   ? "Summary generation was already terminal"
                                  : "No active summary generation to cancel";
    return answer;
}

expected<Json, std::string> api_save_meeting_summary(state::AppState& state, const std::string& meeting_id,
                                                     const Json& summary) {
    log::info(TARGET, "api_save_meeting_summary (native) called for meeting_id: {}", meeting_id);
    // The same test that api_get_summary applies to a completed row, so content without visible
    // text is refused here instead of showing up as an error on the next read.
    if (!summary_is_renderable(summary)) return unexpected(std::string(NOT_RENDERABLE));
    auto saved = SummaryProcessesRepository::update_meeting_summary(state.db_manager.pool(), meeting_id, summary);
    if (!saved) {
        const std::string error = saved.error().to_string();
        log::error(TARGET, "Failed to save meeting summary for {}: {}", meeting_id, error);
        return unexpected(error);
    }
    // A successful call that answers false is still a failure for the user; the repository does
    // not say which of the two causes applied, so the message names both.
    if (!*saved) {
        log::warn(TARGET, "Meeting not found or invalid JSON for meeting_id: {}", meeting_id);
        return unexpected(std::string("Meeting not found or can't convert the json"));
    }
    log::info(TARGET, "Summary saved successfully for meeting_id: {}", meeting_id);
    Json answer = Json::object();
    answer["message"] = "Meeting summary saved successfully";
    return answer;
}

// The two failures stay distinct: a database error is passed on in its own words, while an unknown
// meeting gets a fixed message.
expected<Json, std::string> api_get_meeting_summary_context(state::AppState& state, const std::string& meeting_id) {
    auto context = MeetingSummaryContextRepository::get_context(state.db_manager.pool(), meeting_id);
    if (!context) return unexpected(context.error().to_string());
    if (!*context) return unexpected(std::string("Meeting not found"));
    return Json(**context);
}

// Applies the same length limit as a start, so a context that was saved here is not refused for
// its length when it is used as the prompt. Success answers null.
expected<Json, std::string> api_save_meeting_summary_context(state::AppState& state, const std::string& meeting_id,
                                                             const std::string& context) {
    if (auto too_long = check_context_length(context)) return unexpected(*too_long);
    auto saved = MeetingSummaryContextRepository::save_context(state.db_manager.pool(), meeting_id, context);
    if (!saved) return unexpected(saved.error().to_string());
    if (!*saved) return unexpected(std::string("Meeting not found"));
    return Json(nullptr);
}

// Sets only the secret store and the default file dialog. The other callbacks keep their initial
// state, and the code below tests each one before calling it.
std::shared_ptr<SummaryServices> make_summary_services(std::shared_ptr<platform::SecretStore> secrets) {
    auto services = std::make_shared<SummaryServices>();
    services->secrets = std::move(secrets);
    services->pick_document = [](shell::App& app) -> expected<std::optional<fs::path>, std::string> {
        auto* dialog = app.plugin<shell::plugins::DialogPlugin>();
        // A missing dialog plugin, a dialog without a result and an empty selection all give no
        // path instead of an error, so they look the same to the caller.
        if (dialog == nullptr) return std::optional<fs::path>{};
        shell::plugins::OpenDialogOptions options;
        options.title = context_document::DIALOG_TITLE;
        options.filters.push_back(
            {"Documents", {"txt", "md", "markdown", "csv", "docx", "doc", "rtf", "odt", "html", "htm", "pdf"}});
        auto picked = dialog->open(options);
        if (!picked || picked->empty()) return std::optional<fs::path>{};
        // Only the first path is used, even if the dialog returns several.
        return std::optional<fs::path>(picked->front());
    };
    return services;
}

namespace {

// What the job of this program run uses: the services' keys and call, the providers' hosts and
// Ollama context cache, and the application data folder.
SummaryJobDeps job_deps(shell::App& app, const SummaryServices& services) {
    // Members that cannot be filled keep their defaults: without provider services there is no
    // context lookup and no progress callback, and a call exists only if the services bring one.
    SummaryJobDeps deps;
    deps.secrets = services.secrets;
    if (auto dir = app.path().app_data_dir()) deps.app_data_dir = *dir;
    auto providers = app.try_state<ProviderServices>();
    if (providers) {
        // The callback runs inside the job, after this function has returned, so it captures the
        // provider handle by value. A failed lookup passes its error on.
        deps.ollama_context = [providers](const std::string& model, const std::optional<std::string>& endpoint)
            -> expected<std::uint64_t, std::string> {
            auto metadata = providers->metadata.get_or_fetch(model, endpoint);
            if (!metadata) return unexpected(metadata.error());
            return metadata->context_size;
        };
    }
    if (providers && providers->events) {
        auto events = providers->events;
        // Each stage event carries the process id beside the meeting id, which lets a listener
        // tell a new run from an older one of the same meeting.
        deps.on_stage = [events](const std::string& meeting_id, const std::string& pid,
                                 const std::string& stage) {
            Json payload = Json::object();
            payload["meeting_id"] = meeting_id;
            payload["process_id"] = pid;
            payload["stage"] = stage;
            shell::emit_or_log(*events, SUMMARY_PROGRESS_EVENT, payload, TARGET,
                               "Failed to emit summary progress: {}");
        };
    }
    // A call supplied by the services takes precedence over the built-in client.
    if (services.call) {
        deps.call = services.call;
    } else if (providers) {
        // std::function needs a copyable target, so the client is held by shared pointer and
        // copies of the callback use the same one.
        auto client = std::make_shared<LlmClient>(providers->hosts);
        deps.call = [client](http::Client& http, const SummaryRequest& request) {
            return client->generate_summary(http, request);
        };
    }
    return deps;
}

}  // namespace

// In every entry the items after the lambda supply its parameters by position: the first item
// fills the first parameter, and so on. Adding, removing or moving a parameter needs the same
// change in both lists.
void register_summary_commands(shell::CommandTable& t) {
    using shell::App;
    using shell::app_handle;
    using shell::arg;
    using shell::Exec;
    using shell::path_arg;
    using AppStatePtr = std::shared_ptr<state::AppState>;
    using Services = std::shared_ptr<SummaryServices>;
    using OptionalText = std::optional<std::string>;
    using OptionalInt = std::optional<std::int32_t>;
    const auto app_state = [] { return shell::state<state::AppState>("state"); };
    const auto services = [] { return shell::state<SummaryServices>("services"); };

    t.add(
        "api_process_transcript", Exec::Task,
        [](App& app, AppStatePtr st, Services sv, std::string text, std::string model, std::string model_name,
           OptionalText meeting_id, OptionalInt chunk_size, OptionalInt overlap, OptionalText custom_prompt,
           OptionalText template_id, OptionalText summary_language, OptionalText /*auth_token*/) {
            // The values are positional and must follow the field order of ProcessTranscriptArgs.
            // Several neighbours share a type, model and model_name for example, so swapping them
            // would still compile.
            ProcessTranscriptArgs args{std::move(text),   std::move(model),         std::move(model_name),
                                       std::move(meeting_id), chunk_size,           overlap,
                                       std::move(custom_prompt), std::move(template_id), std::move(summary_language)};
            // The reference to app is used only while the call runs, since spawn is invoked before
            // it returns; the job passed on owns its inputs.
            return api_process_transcript(*st, args, job_deps(app, *sv), [&app](std::function<void()> job) {
                app.spawn("summary-job", std::move(job));
            });
        },
        app_handle(), app_state(), services(), arg<std::string>("text"), arg<std::string>("model"),
        path_arg<std::string>("modelName"), arg<OptionalText>("meetingId"), arg<OptionalInt>("chunkSize"),
        arg<OptionalInt>("overlap"), arg<OptionalText>("customPrompt"), path_arg<OptionalText>("templateId"),
        arg<OptionalText>("summaryLanguage"), arg<OptionalText>("authToken"));
    // The unnamed last parameter accepts authToken from the UI and ignores it, as the start and
    // save commands do.
    t.add(
        "api_get_summary", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, OptionalText) { return api_get_summary(*st, meeting_id); },
        app_state(), arg<std::string>("meetingId"), arg<OptionalText>("authToken"));
    t.add(
        "api_cancel_summary", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::string process) {
            return api_cancel_summary(*st, meeting_id, process);
        },
        app_state(), arg<std::string>("meetingId"), arg<std::string>("processId"));
    t.add(
        "api_save_meeting_summary", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, Json summary, OptionalText) {
            return api_save_meeting_summary(*st, meeting_id, summary);
        },
        app_state(), arg<std::string>("meetingId"), arg<Json>("summary"), arg<OptionalText>("authToken"));
    t.add(
        "api_get_meeting_summary_context", Exec::Task,
        [](AppStatePtr st, std::string meeting_id) { return api_get_meeting_summary_context(*st, meeting_id); },
        app_state(), arg<std::string>("meetingId"));
    t.add(
        "api_save_meeting_summary_context", Exec::Task,
        [](AppStatePtr st, std::string meeting_id, std::string context) {
            return api_save_meeting_summary_context(*st, meeting_id, context);
        },
        app_state(), arg<std::string>("meetingId"), arg<std::string>("context"));
    // Reads a document from one of two sources: a file uploaded earlier when uploadId is given,
    // otherwise a path from the picker. Both go through the same reader with the same time limit
    // and with cancellation tied to the caller going away.
    t.add(
        "api_pick_context_document", Exec::Task,
        [](App& app, Services sv, std::optional<std::string> upload_id,
           rt::CancellationToken gone) -> expected<Json, std::string> {
            context_document::ReadOptions reading;
            reading.time_limit = sv->converter_limit;
            reading.cancel = std::move(gone);
            if (upload_id) {
                // No upload handler and an id it does not know end in the same answer,
                // UPLOAD_GONE.
                auto file = sv->uploaded_document ? sv->uploaded_document(app, *upload_id) : std::nullopt;
                if (!file) return unexpected(std::string(UPLOAD_GONE));
                auto read = context_document::pick_context_document(
                    [&] { return expected<std::optional<fs::path>, std::string>(*file); }, reading);
                // Released only after reading, because the reader needs the file until then. The
                // result is not inspected first, so an upload whose reading failed is released as
                // well and cannot be retried under the same id.
                if (sv->release_upload) sv->release_upload(app, *upload_id);
                return read;
            }
            return context_document::pick_context_document(
                [&] { return sv->pick_document ? sv->pick_document(app)
                                               : expected<std::optional<fs::path>, std::string>(std::nullopt); },
                reading);
        },
        app_handle(), services(), path_arg<std::optional<std::string>>("uploadId"), shell::caller_gone());
}

}  // namespace qv::summary
