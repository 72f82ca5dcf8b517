#pragma once
// Recording storage on the window shell: its store plugin as the preference store and the storage
// commands in its command table ("recording-saved" goes out through shell::AppEventEmitter).
#include "audio/recording/store.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace qv::audio::recording {

class ShellStoreFiles : public StoreFiles {
public:
    explicit ShellStoreFiles(shell::App& app) : app_(app) {}
    expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) override;

private:
    shell::App& app_;
};

// get_recording_preferences, set_recording_preferences, has_audio_checkpoints,
// recover_audio_from_checkpoints, cleanup_checkpoints and the recordings-folder and capture-backend
// commands of settings_commands.hpp, each run as a task.
void register_commands(shell::CommandTable& table);

}  // namespace qv::audio::recording
