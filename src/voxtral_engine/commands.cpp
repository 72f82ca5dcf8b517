/*
 * Connects the application to the streaming engine: the port's methods forward to the engine and
 * capture functions, and register_commands puts the two UI commands into the shell's table. For a
 * recording, configure_capture makes the selection and returns it with a function that runs the
 * streaming loop on that same selection.
 */
#include "voxtral_engine/commands.hpp"

#include "shell/commands.hpp"
#include "voxtral_engine/capture.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/pinned.hpp"
#include "voxtral_engine/port.hpp"

namespace qv::voxtral_engine {

qv::expected<void, std::string> VoxtralRecognitionPort::ensure_ready(std::uint32_t delay_ms) {
    return voxtral_engine::ensure_ready(delay_ms);
}

std::string VoxtralRecognitionPort::model_id() const { return std::string(MODEL_ID); }

audio::recording_commands::StreamingCaptureSetup VoxtralRecognitionPort::configure_capture(
    const std::string& engine, std::uint32_t delay_ms, bool listen_mode) {
    auto selection = voxtral_engine::configure_capture(engine, delay_ms, listen_mode);
    audio::recording_commands::StreamingCaptureSetup setup;
    setup.enabled = selection->enabled();
    // For any other engine, capture and loop keep their default values, so enabled has to be
    // checked before they are used.
    if (!setup.enabled) return setup;
    setup.capture = selection;
    // The closure holds copies of the selection and the limits, so it depends neither on this port
    // nor on the process-wide slot, and a later recording cannot take the selection away from it.
    setup.loop = [selection, limits = limits_](
                     std::shared_ptr<qv::shell::EventEmitter> events, const std::string& recording_session_id,
                     std::shared_ptr<audio::transcription::LiveTranslationHooks> hooks,
                     qv::rt::CancellationToken cancel) {
        run_streaming(std::move(events), recording_session_id, selection,
                      StreamingOptions{limits, std::move(hooks), std::move(cancel)});
    };
    return setup;
}

void VoxtralRecognitionPort::pause_capture() { voxtral_engine::pause_capture(); }

void register_commands(qv::shell::CommandTable& t) {
    using qv::shell::arg;
    using qv::shell::Exec;
    t.add(
        "voxtral_prepare", Exec::Task, [](std::uint32_t delay_ms) { return voxtral_prepare(delay_ms); },
        arg<std::uint32_t>("delayMs"));
    t.add("voxtral_status", Exec::Task, []() -> qv::expected<Json, std::string> { return voxtral_status(); });
}

}  // namespace qv::voxtral_engine
