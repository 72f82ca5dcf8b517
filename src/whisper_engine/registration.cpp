/*
 * Builds the descriptor through which the program drives the Whisper engine. The slot's two
 * functions go into whisper_descriptor first, and the state, start-up and command hooks are then
 * set on the descriptor it returns.
 */
#include "whisper_engine/registration.hpp"

#include "audio/transcription/builtin_engines.hpp"
#include "shell/app.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/parallel_commands.hpp"
#include "whisper_engine/transcription_adapter.hpp"

namespace qv::whisper_engine {

qv::audio::transcription::EngineDescriptor engine_descriptor() {
    qv::audio::transcription::EngineSlotAccess slot;
    slot.init = [] { return whisper_init(); };
    // Asks for the engine afresh on each call, so it gives null until the slot is filled.
    slot.get = [] {
        return std::shared_ptr<qv::audio::transcription::LocalRecognizer>(whisper_recognizer());
    };
    auto d = qv::audio::transcription::whisper_descriptor(std::move(slot));
    d.program.register_state = [](qv::shell::Builder& builder) {
        builder.manage(ParallelProcessorState::create());
    };
    d.program.start_up = [](qv::shell::App& app) { return start_up(app); };
    d.program.register_commands = [](qv::shell::CommandTable& table) {
        register_commands(table);
        register_parallel_commands(table);
    };
    return d;
}

}  // namespace qv::whisper_engine
