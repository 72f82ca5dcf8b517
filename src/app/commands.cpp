#include "app/commands.hpp"

#include "api/commands.hpp"
#include "app/audio_device_commands.hpp"
#include "app/onboarding.hpp"
#include "app/recording_commands.hpp"
#include "app/recording_stop.hpp"
#include "audio/session/commands.hpp"
#include "database/shell_host.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "database/transcript_edit_commands.hpp"
#include "parakeet_engine/commands.hpp"
#include "summary/commands.hpp"

namespace app_lib {

qv::shell::Json idle_transcription_status() {
    qv::shell::Json status = qv::shell::Json::object();
    status["chunks_in_queue"] = 0u;
    status["is_processing"] = false;
    status["last_activity_ms"] = 0u;
    return status;
}

std::shared_ptr<const qv::shell::CommandTable> build_command_table() {
    auto table = std::make_shared<qv::shell::CommandTable>();

    // Answered by the dispatcher itself on the UI thread, whatever the recording state is.
    table->add_constant("get_transcription_status", idle_transcription_status());

    // Each family keeps its bodies in its own commands.cpp and registers them here, in the order
    // of the families, with `void register_commands(qv::shell::CommandTable&)`:
    qv::database::register_commands(*table);
    //   qv::audio::register_commands(*table);
    //   qv::parakeet_engine::register_commands(*table);
    //   ...
    qv::audio::recording::register_commands(*table);
    qv::audio::recording_commands::register_commands(*table);
    qv::parakeet_engine::register_commands(*table);
    register_recording_stop(*table);
    register_audio_device_commands(*table);
    qv::database::transcript_edit_commands::register_commands(*table);
    qv::summary::register_commands(*table);
    qv::api::register_commands(*table);
    onboarding::register_commands(*table);
    recording::register_commands(*table);

    return table;
}

}  // namespace app_lib
