/*
 * Forwards each transcription event to the app's own emit and always returns success.
 */
#include "audio/transcription/app_event_emitter.hpp"

#include "shell/app.hpp"

namespace qv::audio::transcription {

qv::expected<void, std::string> AppEventEmitter::emit(const std::string& event, const qv::Json& payload) {
    app_.emit(event, payload);
    return {};
}

}  // namespace qv::audio::transcription
