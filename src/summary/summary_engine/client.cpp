/*
 * Runs one completion at a time per call on the local model server and holds the manager that owns
 * that server. A generation looks the model up, checks its file, formats the prompt, takes the
 * manager from the holder, sends one request line and parses the line that comes back. The
 * holder's slot and its list of detached managers change together under one mutex, while the slow
 * shutdown calls run after it is released. The free functions at namespace level are the same
 * operations on the program's own holder.
 */
#include "summary/summary_engine/client.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "rt/executor.hpp"
#include "summary/summary_engine/model_manager.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace qv::summary::summary_engine {
namespace {
constexpr const char* TARGET = CLIENT_LOG_TARGET;
}

// Constructing it only stores the limits and makes the shared gate; a manager exists once
// something has called get().
SidecarHolder SIDECAR_MANAGER;

SidecarHolder::SidecarHolder(SidecarLimits limits) : limits_(limits) {}

// The mutex stays held through create(), so two first callers cannot each make a manager. A failed
// creation leaves the slot empty, and the next call tries again.
expected<std::shared_ptr<SidecarManager>, SidecarError> SidecarHolder::get() {
    std::lock_guard lock(mu_);
    if (slot_) return slot_;
    log::info(TARGET, "Initializing sidecar manager");
    auto created = SidecarManager::create(limits_, gate_);
    if (!created) return unexpected(created.error());
    slot_ = std::move(*created);
    return slot_;
}

// Null when no manager has been made or the last one was detached. The returned pointer keeps its
// manager alive even if the holder detaches it a moment later.
std::shared_ptr<SidecarManager> SidecarHolder::current() {
    std::lock_guard lock(mu_);
    return slot_;
}

void SidecarHolder::shutdown_gracefully() {
    std::shared_ptr<SidecarManager> manager;
    {
        std::lock_guard lock(mu_);
        manager = std::move(slot_);
        slot_.reset();
        if (!manager) return;
        // Managers that are already gone are dropped at each detach, so repeated settings changes
        // do not make the list grow without end.
        std::erase_if(detached_, [](const auto& weak) { return weak.expired(); });
        // Listed under the same lock that empties the slot. A force_shutdown running next finds
        // the manager here; with a gap between the two steps it would find it in neither place.
        detached_.push_back(manager);
    }
    log::info(TARGET, "Detaching sidecar manager for graceful shutdown");
    // The captured pointer owns the manager until draining ends, since the list holds only a weak
    // one. A failure can only be logged, because the caller has already moved on.
    rt::spawn("sidecar-graceful-shutdown", [manager] {
        if (auto r = manager->shutdown_gracefully(); !r)
            log::error(TARGET, "Error during graceful shutdown: {}", r.error().message);
    }).detach();
}

expected<void, SidecarError> SidecarHolder::force_shutdown() {
    std::shared_ptr<SidecarManager> manager;
    std::vector<std::shared_ptr<SidecarManager>> draining;
    {
        // Strong references are collected under the lock and used after it, so stopping servers
        // does not block get() or current().
        std::lock_guard lock(mu_);
        manager = std::move(slot_);
        slot_.reset();
        for (const auto& weak : detached_)
            if (auto m = weak.lock()) draining.push_back(std::move(m));
        detached_.clear();
    }
    // A detached server still draining would otherwise outlive the program.
    for (const auto& m : draining) (void)m->shutdown();
    // No current manager counts as success, so a second call with nothing created in between
    // returns without an error.
    if (!manager) return {};
    log::info(TARGET, "Force shutting down sidecar for app exit");
    return manager->shutdown();
}

expected<std::shared_ptr<SidecarManager>, SidecarError> get_sidecar_manager() {
    return SIDECAR_MANAGER.get();
}

void shutdown_sidecar_gracefully() { SIDECAR_MANAGER.shutdown_gracefully(); }

expected<void, SidecarError> force_shutdown_sidecar() { return SIDECAR_MANAGER.force_shutdown(); }

// Asks current() and not get(), so a status question does not create a manager. The name is
// resolved first, so an unknown model is reported as such even when there is no manager either.
expected<bool, std::string> refresh_model_if_active(const fs::path& app_data_dir,
                                                    std::string_view model_name, SidecarHolder& holder) {
    auto path = get_model_path(app_data_dir, model_name);
    if (!path) return unexpected(path.error());
    auto manager = holder.current();
    if (!manager)
        return unexpected(std::string("Sidecar manager not initialized. Call init_sidecar_manager first."));
    return manager->refresh_model_if_active(*path);
}

expected<fs::path, SidecarError> get_ready_model_path(const fs::path& app_data_dir,
                                                      std::string_view model_name) {
    auto model = get_model_by_name(model_name);
    if (!model) return unexpected(SidecarError::failure(fmt::format("Unknown model: {}", model_name)));
    auto path = get_model_path(app_data_dir, model_name);
    if (!path) return unexpected(SidecarError::failure(path.error()));
    auto manager = ModelManager::new_with_models_dir(app_data_dir / "models" / "summary");
    if (!manager) return unexpected(SidecarError::failure(manager.error()));
    // File work belongs on the blocking pool, never on a task's own thread.
    std::string cause;
    try {
        // The lambda owns copies of the path and the address, so the work does not depend on this
        // frame. A failed check and a thrown exception end in the same user message; only the
        // cause differs.
        auto completed = rt::spawn_blocking([file = *path, url = model->download_url] {
                             return ModelManager::completed_model_size(file, url);
                         }).get();
        if (completed) return *path;
        cause = completed.error();
    } catch (const std::exception& e) {
        cause = e.what();
    }
    return unexpected(SidecarError::failure(DOWNLOAD_COMPLETION_UNKNOWN, cause));
}

SamplingParams sanitize_sampling(SamplingParams p) {
    // The finite test is needed for infinity, which would pass the comparison; NaN fails both. So
    // -0.5 becomes 0 and 0.7 stays.
    auto non_negative = [](float v) { return std::isfinite(v) && v > 0.0f ? v : 0.0f; };
    p.temperature = non_negative(p.temperature);
    p.top_k = std::max(p.top_k, 0);
    // Written as a negated "is valid" test so that NaN also lands on the replacement. 0.9 stays,
    // while 0 and 1.2 both become 1, which keeps the whole distribution.
    if (!(std::isfinite(p.top_p) && p.top_p > 0.0f && p.top_p <= 1.0f)) p.top_p = 1.0f;
    p.presence_penalty = non_negative(p.presence_penalty);
    p.frequency_penalty = non_negative(p.frequency_penalty);
    // The neutral repeat penalty is 1, not 0 as for the two penalties above.
    if (!(std::isfinite(p.repeat_penalty) && p.repeat_penalty > 0.0f)) p.repeat_penalty = 1.0f;
    p.penalty_last_n = std::max(p.penalty_last_n, 0);
    return p;
}

// Copies the values unchecked, so they must have gone through sanitize_sampling first, as
// generate_with_builtin_opts does.
void apply_sampling(Request& request, const SamplingParams& params) {
    request.temperature = params.temperature;
    request.top_k = params.top_k;
    request.top_p = params.top_p;
    request.presence_penalty = params.presence_penalty;
    request.frequency_penalty = params.frequency_penalty;
    request.repeat_penalty = params.repeat_penalty;
    request.penalty_last_n = params.penalty_last_n;
    request.stop_tokens = params.stop_tokens;
}

expected<std::string, SidecarError> generate_with_builtin_opts(
    const std::optional<SamplingParams>& sampling, std::optional<std::int32_t> max_tokens,
    const fs::path& app_data_dir, std::string_view model_name, std::string_view system_prompt,
    std::string_view user_prompt, const std::optional<rt::CancellationToken>& token, SidecarHolder& holder,
    std::chrono::milliseconds reply_timeout) {
    // Without a token the call cannot be cancelled, and each check below is false.
    auto fired = [&] { return token && token->is_cancelled(); };
    auto fail = [](std::string message, std::string cause = {}) {
        return unexpected(SidecarError::failure(std::move(message), std::move(cause)));
    };
    if (fired()) return fail("Generation cancelled before starting");
    log::info(TARGET, "Built-in AI generation request");
    log::info(TARGET, "Model: {}", model_name);

    auto model = get_model_by_name(model_name);
    if (!model) return fail(fmt::format("Unknown model: {}", model_name));
    // The name, file and prompt are checked before the holder is asked, so a request that cannot
    // run does not create a manager.
    auto path = get_ready_model_path(app_data_dir, model_name);
    if (!path) return unexpected(path.error());
    auto prompt = format_prompt(model->prompt_template, system_prompt, user_prompt);
    if (!prompt) return fail(prompt.error());
    // Held to the end: a manager detached meanwhile still serves this call.
    auto manager = holder.get();
    if (!manager) return unexpected(manager.error());

    // Both sources are sanitised, the catalogue's defaults as well as the caller's values.
    const SamplingParams params = sanitize_sampling(sampling ? *sampling : model->sampling);
    Request request;
    request.prompt = std::move(*prompt);
    request.max_tokens = max_tokens.value_or(DEFAULT_MAX_TOKENS);
    request.context_size = model->context_size;
    request.model_path = text::lossy_utf8(path->string());
    apply_sampling(request, params);
    // Built once, so a repeated attempt sends exactly the same request.
    const std::string line = request.to_line();

    const rt::CancellationToken* cancel = token ? &*token : nullptr;
    expected<std::string, SidecarError> reply = unexpected(SidecarError{});
    bool restarted = false;
    while (true) {
        // Repeated on each pass, because after a model switch or a lost server this model's server
        // has to be brought up again before the line is sent.
        if (auto ready = (*manager)->ensure_running(*path); !ready) return unexpected(ready.error());
        if (fired()) return fail("Generation cancelled during sidecar startup");
        log::info(TARGET, "Sending generation request to sidecar");
        // The path goes along so that the exchange can report ModelChanged when the server now
        // runs another file. Such a pass does not use up the one restart.
        reply = (*manager)->exchange(line, reply_timeout, cancel, &*path);
        if (reply) break;
        // Another caller switched the server to its model between our start and our turn.
        if (reply.error().kind == SidecarError::Kind::ModelChanged) continue;
        // The server had gone (crashed, or left on its own idle time-out): one new server, one
        // more try, before the failure is the caller's.
        if (reply.error().kind == SidecarError::Kind::ServerGone && !restarted) {
            // Not reset afterwards: gone, model changed, gone again ends with the second loss as
            // the caller's error.
            restarted = true;
            log::warn(TARGET, "Sidecar gone ({}), restarting it and sending the request again",
                      reply.error().message);
            continue;
        }
        break;
    }
    if (!reply) {
        if (reply.error().kind == SidecarError::Kind::CancelledBeforeWrite)
            log::warn(TARGET, "Generation cancelled by user before its request was sent");
        return unexpected(reply.error());
    }
    // A reply that arrived after the token fired is dropped, so a cancelled call does not return
    // text.
    if (fired()) return fail("Generation cancelled");

    auto response = Response::parse(*reply);
    if (!response) return fail(fmt::format("Failed to parse response: {}", *reply), response.error());
    // A readable reply can still be a failure in two ways: its type is Error, or it carries an
    // error field. Both are checked before the text is used.
    if (response->type == Response::Type::Error)
        return fail(fmt::format("Sidecar error: {}", response->message));
    if (response->error) return fail(fmt::format("Generation failed: {}", *response->error));
    log::info(TARGET, "Generation completed: {} chars", response->text.size());
    return std::move(response->text);
}

}  // namespace qv::summary::summary_engine
