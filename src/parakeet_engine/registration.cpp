/*
 * Builds the descriptor through which the program reaches this engine: one callback fills the
 * engine slot, another reads it, and three hooks tie start-up, commands and exit to the engine.
 */
#include "parakeet_engine/registration.hpp"

#include "audio/transcription/builtin_engines.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "shell/app.hpp"

namespace qv::parakeet_engine {

qv::audio::transcription::EngineDescriptor engine_descriptor() {
    qv::audio::transcription::EngineSlotAccess slot;
    slot.init = []() -> qv::expected<void, std::string> {
        auto r = parakeet_init();
        if (!r) return qv::unexpected(r.error());
        return {};
    };
    // Asks the slot afresh at each call instead of capturing an engine, so the descriptor can be
    // built before init has run.
    slot.get = [] {
        return std::shared_ptr<qv::audio::transcription::LocalRecognizer>(parakeet_recognizer());
    };
    auto d = qv::audio::transcription::parakeet_descriptor(std::move(slot));
    d.program.start_up = [](qv::shell::App& app) {
        return start_up(app, app.state<qv::shell::TrayRefresher>());
    };
    d.program.register_commands = [](qv::shell::CommandTable& table) { register_commands(table); };
    d.program.end_at_exit = [] { end_model_preparation(); };
    return d;
}

}  // namespace qv::parakeet_engine
