/*
 * Adapts live translation to the interfaces a recording uses at its start, while it runs and at
 * its stop. LiveTranslation serves the start and hands out one shared set of transcription hooks,
 * while each call of a free factory makes a new object.
 */
#pragma once
// Live translation behind the recording session's ports: the start's view (listen mode, settings,
// readiness, the own-voice check, the route, the session), the stop's drain, the pipeline's
// speech observations and the transcription's fragments and pitch evidence.
#include <memory>

#include "audio/pipeline/neighbours.hpp"
#include "audio/session/services.hpp"
#include "audio/session/stop.hpp"
#include "audio/transcription/live_hooks.hpp"
#include "platform/audio_host.hpp"
#include "translation/events.hpp"
#include "translation/readiness.hpp"

namespace qv::translation {

class LiveTranslation final : public audio::recording_commands::LiveTranslationPort {
public:
    // The host may be null, in which case the feedback check finds no conflict. app.stores and
    // app.events are dereferenced later without a check, so both must be set.
    LiveTranslation(events::TranslationApp app, std::shared_ptr<platform::AudioHost> host,
                    readiness::ReadinessLimits limits = {});
    void set_listen_mode(bool on) override;
    TranslationSettings load_settings() override;
    std::optional<std::string> capture_feedback_conflict(
        const TranslationSettings& settings, const std::optional<std::string>& microphone) override;
    expected<void, std::string> warm_live_translation_ready(const TranslationSettings& prepared) override;
    expected<void, std::string> configure_original_audio(const TranslationSettings& settings) override;
    void begin_translation_session(const std::string& session_id, const TranslationSettings& settings,
                                   bool listen_mode) override;
    // Returns the same object on each call; the shared pointer lets it outlive this port.
    std::shared_ptr<audio::transcription::LiveTranslationHooks> transcription_hooks() override;

private:
    // Must stay declared above hooks_, which is built from it.
    events::TranslationApp app_;
    std::shared_ptr<platform::AudioHost> host_;
    readiness::ReadinessLimits limits_;
    std::shared_ptr<audio::transcription::LiveTranslationHooks> hooks_;
};

std::shared_ptr<audio::recording_commands::TranslationSessions> translation_sessions(
    events::TranslationApp app);
std::shared_ptr<audio::pipeline::TranslationHooks> pipeline_translation_hooks();
std::shared_ptr<audio::transcription::LiveTranslationHooks> transcription_hooks(events::TranslationApp app);

}  // namespace qv::translation
