#pragma once
// The descriptors of the two built-in local engines (Whisper and Parakeet) over their slots: how
// each checks and hands over its model at a recording start, its names and its batch default. Each
// engine's own family fills in its slot and what it adds to the program (its
// engine_descriptor()); tests build them over fake slots.
//
// The Whisper check keeps a loaded model, else loads the configured model when it is available,
// else the first available one (a discovery failure or no model is the user's message). The
// Parakeet check does the same but falls back to the first available 8-bit model. Both begin the
// load in the background; the chunk worker waits for it.
#include "audio/transcription/engine_registry.hpp"

namespace qv::audio::transcription {

// The model a batch job loads when nothing names one of the engine's.
inline constexpr const char* WHISPER_BATCH_DEFAULT_MODEL = "large-v3-turbo";
inline constexpr const char* PARAKEET_BATCH_DEFAULT_MODEL = "parakeet-tdt-0.6b-v3-int8";

// Id "localWhisper" (saved settings also say "whisper"), takes languages.
EngineDescriptor whisper_descriptor(EngineSlotAccess slot);
// Id "parakeet", takes no language.
EngineDescriptor parakeet_descriptor(EngineSlotAccess slot);

}  // namespace qv::audio::transcription
