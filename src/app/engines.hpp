#pragma once
// The program's local recognition engines: the one registry every engine is registered in, once.
// Adding an engine is its own family folder and one line in engines.cpp.
#include <memory>

#include "audio/transcription/engine_registry.hpp"

namespace app_lib {

// Filled on first use, in registration order (the first engine takes batch jobs of no or an unknown
// provider), and shared from then on.
std::shared_ptr<const qv::audio::transcription::EngineRegistry> recognition_engines();

}  // namespace app_lib
