#pragma once
// The summary panel's commands: starting, polling, cancelling and saving a meeting's report, its
// background context, and attaching a context document; and the checks that decide whether a
// stored or submitted summary may be shown or saved.
//
//   api_process_transcript {text, model, modelName, meetingId?, customPrompt?, ...}
//       -> {"message": "Summary generation started", "process_id": "2026-03-01T09:15:02.123456000Z"}
//   api_get_summary {meetingId} -> {"status", "meetingName", "meeting_id", "start", "end", "data", "error"}
//
// The program registers one SummaryServices as managed state at start-up; tests register their
// own (a memory secret store, a scripted model call, a picker).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "summary/context_document.hpp"
#include "summary/processor/pipeline.hpp"
#include "summary/summary_service.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {
class App;
class CommandTable;
}  // namespace qv::shell

namespace qv::state {
struct AppState;
}

namespace qv::summary {

inline constexpr std::size_t SUMMARY_CONTEXT_LIMIT = 12000;  // characters
inline constexpr const char* DEFAULT_TEMPLATE_ID = "daily_standup";
inline constexpr std::int32_t DEFAULT_CHUNK_SIZE = 40000;
inline constexpr std::int32_t DEFAULT_OVERLAP = 1000;
inline constexpr const char* STORED_SUMMARY_INVALID =
    "Stored summary data is missing or invalid. Generate the summary again.";
inline constexpr const char* NOT_RENDERABLE =
    "Summary contains no visible content or model reasoning markers and was not saved.";

inline constexpr const char* UPLOAD_GONE = "The document did not reach the program. Attach it again.";

struct SummaryServices {
    std::shared_ptr<platform::SecretStore> secrets;
    // The file dialog of api_pick_context_document (headless: cancelled).
    std::function<expected<std::optional<std::filesystem::path>, std::string>(shell::App&)> pick_document;
    // A document the browser uploaded in place of the dialog (headless), by its upload id: its
    // file, or nothing when there is no such upload; `release` removes it once it has been read.
    std::function<std::optional<std::filesystem::path>(shell::App&, const std::string& upload_id)>
        uploaded_document;
    std::function<void(shell::App&, const std::string& upload_id)> release_upload;
    std::chrono::milliseconds converter_limit = context_document::DEFAULT_CONVERTER_LIMIT;
    // The model call of every job; empty: the one-call client on the providers' hosts.
    processor::SummaryCall call;
};

// The program's services: `secrets` for the keys and the shell's file dialog.
std::shared_ptr<SummaryServices> make_summary_services(std::shared_ptr<platform::SecretStore> secrets);

bool summary_is_renderable(const Json& value);
Json redact_flagged_reasoning(Json value);
bool blocknote_has_visible_text(const Json& value);
bool summary_contains_reasoning_marker(const Json& value);

// "Summary context is too long. Use at most 12000 characters." when over the limit.
std::optional<std::string> check_context_length(std::string_view context);

struct ProcessTranscriptArgs {
    std::string text;
    std::string model;
    std::string model_name;
    std::optional<std::string> meeting_id;
    std::optional<std::int32_t> chunk_size;
    std::optional<std::int32_t> overlap;
    std::optional<std::string> custom_prompt;
    std::optional<std::string> template_id;
    std::optional<std::string> summary_language;
};

// `deps` is what the job gets; `spawn` starts it detached.
expected<Json, std::string> api_process_transcript(state::AppState& state, const ProcessTranscriptArgs& args,
                                                   SummaryJobDeps deps,
                                                   const std::function<void(std::function<void()>)>& spawn);
expected<Json, std::string> api_get_summary(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> api_cancel_summary(state::AppState& state, const std::string& meeting_id,
                                               const std::string& process_id);
expected<Json, std::string> api_save_meeting_summary(state::AppState& state, const std::string& meeting_id,
                                                     const Json& summary);
expected<Json, std::string> api_get_meeting_summary_context(state::AppState& state, const std::string& meeting_id);
expected<Json, std::string> api_save_meeting_summary_context(state::AppState& state, const std::string& meeting_id,
                                                             const std::string& context);

void register_summary_commands(shell::CommandTable& table);

}  // namespace qv::summary
