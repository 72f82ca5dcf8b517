#pragma once
// What the recording start needs to choose its recognition engine in this program: the saved
// transcript configuration read from the settings database, and the engine slots of this build.
#include <functional>
#include <memory>

#include "audio/transcription/engine_selection.hpp"
#include "database/pool.hpp"
#include "platform/secret_store.hpp"

namespace qv::shell {
class App;
}

namespace app_lib {

// Reads the one transcript_settings row afresh on every read. No row gives the default
// configuration (DEFAULT_PROVIDER with DEFAULT_PARAKEET_MODEL); a database error, or no database yet
// (the first launch), is a failure with its message.
class SettingsTranscriptConfigSource final : public qv::audio::transcription::TranscriptConfigSource {
public:
    using PoolLookup = std::function<std::shared_ptr<qv::database::Pool>()>;
    SettingsTranscriptConfigSource(PoolLookup pool, std::shared_ptr<qv::platform::SecretStore> secrets)
        : pool_(std::move(pool)), secrets_(std::move(secrets)) {}
    qv::audio::transcription::TranscriptConfigRead read() override;

private:
    PoolLookup pool_;
    std::shared_ptr<qv::platform::SecretStore> secrets_;
};

// The selection over the application's database and the built-in engine slots.
qv::audio::transcription::EngineSelection make_engine_selection(qv::shell::App& app);

}  // namespace app_lib
