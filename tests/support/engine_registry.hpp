#pragma once
// The two built-in engines' descriptors over a test's fake slots: `slots` answers whisper_init,
// whisper_engine, parakeet_init and parakeet_engine as the program's slots do.
#include <memory>

#include "audio/transcription/builtin_engines.hpp"
#include "audio/transcription/engine_registry.hpp"

namespace qv::test {

template <class Slots>
std::shared_ptr<const qv::audio::transcription::EngineRegistry> registry_over(std::shared_ptr<Slots> slots) {
    using qv::audio::transcription::LocalRecognizer;
    auto registry = std::make_shared<qv::audio::transcription::EngineRegistry>();
    registry->add(qv::audio::transcription::whisper_descriptor(
        {[slots] { return slots->whisper_init(); },
         [slots] { return std::shared_ptr<LocalRecognizer>(slots->whisper_engine()); }}));
    registry->add(qv::audio::transcription::parakeet_descriptor(
        {[slots] { return slots->parakeet_init(); },
         [slots] { return std::shared_ptr<LocalRecognizer>(slots->parakeet_engine()); }}));
    return registry;
}

}  // namespace qv::test
