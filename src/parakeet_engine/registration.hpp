#pragma once
// The Parakeet engine as the program registers it: its descriptor over PARAKEET_ENGINE (the slot is
// filled by parakeet_init), its start-up step, its commands and the end of its model preparation at
// exit.
#include "audio/transcription/engine_registry.hpp"

namespace qv::parakeet_engine {

qv::audio::transcription::EngineDescriptor engine_descriptor();

}  // namespace qv::parakeet_engine
