/*
 * Builds the recognition engine registry inside a function-local static, so concurrent first
 * callers wait for one finished list and later calls share the same read-only object.
 */
#include "app/engines.hpp"

#include "parakeet_engine/registration.hpp"
#include "whisper_engine/registration.hpp"

namespace app_lib {

std::shared_ptr<const qv::audio::transcription::EngineRegistry> recognition_engines() {
    static const std::shared_ptr<const qv::audio::transcription::EngineRegistry> registry = [] {
        auto r = std::make_shared<qv::audio::transcription::EngineRegistry>();
        // Whisper is added before Parakeet, which makes it the first engine.
        r->add(qv::whisper_engine::engine_descriptor());
        r->add(qv::parakeet_engine::engine_descriptor());
        return r;
    }();
    return registry;
}

}  // namespace app_lib
