#pragma once
// The Whisper engine as the program registers it: its descriptor over WHISPER_ENGINE (the slot is
// filled by whisper_init), the parallel processor's state, its start-up step and its commands (the
// engine's and the parallel batches').
#include "audio/transcription/engine_registry.hpp"

namespace qv::whisper_engine {

qv::audio::transcription::EngineDescriptor engine_descriptor();

}  // namespace qv::whisper_engine
