#pragma once
// The local recognition engines of this program, each one descriptor registered once.
//
// A descriptor says everything the rest of the program asks of an engine: its id (the provider name
// of the saved transcript configuration), its name in log lines and messages, its capabilities, its
// process-wide slot (the engine is made once and kept; its model list and loading are its
// LocalRecognizer's), how the live start checks and hands over its model, the model a batch job
// loads when nothing names one, and what it adds to the program around it (state, start-up,
// commands, the end at exit). The engine choice before a recording, the import, the
// re-transcription, the stop and the batch unload look an engine up here instead of naming it.
//
// The program fills one registry at start-up (app/engines.cpp, one line per engine); every engine
// folder offers its descriptor:
//
//   registry.add(qv::parakeet_engine::engine_descriptor());
//
// Lookups are by the exact, case-sensitive id; an unknown id finds nothing. A registry is read from
// any thread once filled; it is filled before it is shared.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcription/transcription_engine.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class App;
class Builder;
class CommandTable;
}  // namespace qv::shell

namespace qv::audio::transcription {

class TranscriptConfigSource;

struct EngineCapabilities {
    // Takes a chunk's language (the per-channel languages, the user's preference) and a job's
    // chosen language; a re-transcription with language selection needs such an engine.
    bool languages = false;
};

// One engine's process-wide slot: `init` fills an empty slot and leaves a full one alone; `get`
// copies the handle out (null while empty).
struct EngineSlotAccess {
    std::function<qv::expected<void, std::string>()> init;
    std::function<std::shared_ptr<LocalRecognizer>()> get;
};

// What an engine adds to the program around it; an empty member adds nothing.
struct EngineProgramHooks {
    std::function<void(shell::Builder&)> register_state;                   // before the app is built
    std::function<qv::expected<void, std::string>(shell::App&)> start_up;  // a failure stops the start
    std::function<void(shell::CommandTable&)> register_commands;
    std::function<void()> end_at_exit;  // work of the engine's own that must not outlive the program
};

struct EngineDescriptor {
    std::string id;                      // "parakeet": the saved configuration's provider
    std::vector<std::string> stored_as;  // other spellings of the id in saved settings ("whisper")
    std::string name;                    // "Parakeet": log lines and messages
    std::string icon;                    // the stop's unload lines
    EngineCapabilities capabilities;
    EngineSlotAccess slot;

    // The recording start. `check_model` runs after the slot's init: the model the configuration
    // asks for is loaded (or its load begun), and its name is the answer. `init_failure` is the
    // user's text when the engine cannot be made ({} the reason). `live_engine` is the handle the
    // chunk worker uses, after a successful check.
    std::function<qv::expected<std::string, std::string>(TranscriptConfigSource&)> check_model;
    std::string init_failure;
    std::function<qv::expected<TranscriptionEngine, std::string>(TranscriptConfigSource&)> live_engine;

    // The import and the re-transcription: the model a job loads when neither the job nor the saved
    // settings name one of this engine's.
    std::string batch_default_model;

    EngineProgramHooks program;

    // The id, or one of the saved settings' other spellings of it.
    bool stores(std::string_view provider) const;
};

class EngineRegistry {
public:
    // Appends an engine; registration order is the order of lists and messages. A second engine
    // with a registered id is refused (false), the first one stays.
    bool add(EngineDescriptor descriptor);

    // The engine of exactly this id; null for any other text.
    const EngineDescriptor* find(std::string_view id) const;
    // The engine whose id or saved spelling this is (EngineDescriptor::stores); null for none.
    const EngineDescriptor* find_stored(std::string_view provider) const;
    // The engine a batch job runs: the one of exactly this id, else (no id, an unknown one) the
    // engine registered first; null only while the registry is empty.
    const EngineDescriptor* for_job(const std::optional<std::string>& id) const;
    const std::vector<EngineDescriptor>& all() const { return engines_; }

    // The ids quoted and joined for a message: "'a'", "'a' or 'b'", "'a', 'b' or 'c'".
    std::string quoted_ids() const;

private:
    std::vector<EngineDescriptor> engines_;
};

}  // namespace qv::audio::transcription
