/*
 * Binds eight command names to the Deep pass and to the Duvo+ settings, each with its argument
 * names and the DeepTranscriptServices taken from managed state where it needs them. The
 * transcript commands go straight to functions of the pass. The Duvo+ commands pass through one
 * helper that finds the pool and the secret store first, so they share a single answer when the
 * app state is absent.
 */
#include "audio/deep_transcript/commands.hpp"

#include "audio/deep_plus/deep_plus.hpp"
#include "audio/deep_transcript/deep_transcript.hpp"

namespace qv::audio::deep_transcript {
namespace {

using Services = std::shared_ptr<DeepTranscriptServices>;

// The database pool and the secret store of the Duvo+ commands, or "App state not available".
template <class Body>
auto with_settings_store(const Services& services, Body body) -> std::invoke_result_t<Body, database::Pool&,
                                                                                      platform::SecretStore&> {
    // The local `state` owns the app state while `body` runs, which keeps the pool reference
    // valid; `body` must not keep that reference after it returns.
    auto state = services->batch && services->batch->app_state ? services->batch->app_state() : nullptr;
    if (!state || !services->secrets) return unexpected(std::string(NO_APP_STATE));
    return body(state->db_manager.pool(), *services->secrets);
}

}  // namespace

void register_commands(shell::CommandTable& t) {
    using namespace qv::shell;
    t.add(
        "start_deep_transcript", Exec::Task,
        [](Services services, std::string meeting_id, std::optional<DeepTier> tier, bool consent) {
            // The shared pointer itself is handed on, not a reference, because the pass goes on in
            // a detached task after this command has answered. A null answer means only that the
            // pass has started; later failures arrive as progress events.
            return start_deep_transcript(services, meeting_id, tier, consent);
        },
        shell::state<DeepTranscriptServices>("services"), arg<std::string>("meetingId"),
        arg<std::optional<DeepTier>>("tier"), arg<bool>("cloudConsent"));
    // Needs no services, since the cancel flag is global to the process, and it succeeds even when
    // no pass runs.
    t.add("cancel_deep_transcript", Exec::Task, []() -> expected<void, std::string> {
        cancel_deep_transcript();
        return {};
    });
    t.add(
        "get_deep_transcript", Exec::Task,
        [](Services services, std::string meeting_id) { return get_deep_transcript(*services, meeting_id); },
        shell::state<DeepTranscriptServices>("services"), arg<std::string>("meetingId"));
    t.add(
        "clear_deep_transcript", Exec::Task,
        [](Services services, std::string meeting_id) { return clear_deep_transcript(*services, meeting_id); },
        shell::state<DeepTranscriptServices>("services"), arg<std::string>("meetingId"));

    t.add(
        "get_deep_plus_settings", Exec::Task,
        [](Services services) { return with_settings_store(services, deep_plus::get_settings_command); },
        shell::state<DeepTranscriptServices>("services"));
    t.add(
        "save_deep_plus_settings", Exec::Task,
        [](Services services, deep_plus::DeepPlusSettings settings) {
            // Capturing `settings` by reference and moving from it is sound because the helper
            // calls the body at most once, before it returns.
            return with_settings_store(services, [&](database::Pool& pool, platform::SecretStore& secrets) {
                return deep_plus::save_settings_command(pool, secrets, std::move(settings));
            });
        },
        shell::state<DeepTranscriptServices>("services"), arg<deep_plus::DeepPlusSettings>("settings"));
    t.add(
        "test_deep_plus", Exec::Task,
        [](Services services) { return with_settings_store(services, deep_plus::test_command); },
        shell::state<DeepTranscriptServices>("services"));
    t.add(
        "deep_plus_ready", Exec::Task,
        [](Services services) { return with_settings_store(services, deep_plus::ready_command); },
        shell::state<DeepTranscriptServices>("services"));
}

}  // namespace qv::audio::deep_transcript
