/*
 * Fills the one table in which the shell looks up the commands a page calls. A constant answer
 * goes in first, then each family adds its own commands to the same table through a register
 * function. The application's start builds the table before the window shell and captures it in
 * the invoke handler, which keeps it alive while calls arrive.
 */
#include "app/commands.hpp"

#include "analytics/commands.hpp"
#include "api/commands.hpp"
#include "api/companion_client.hpp"
#include "api/custom_openai_commands.hpp"
#include "app/audio_device_commands.hpp"
#include "app/audio_playback.hpp"
#include "app/console_utils.hpp"
#include "app/engines.hpp"
#include "app/onboarding.hpp"
#include "app/recording_commands.hpp"
#include "app/recording_stop.hpp"
#include "app/shell_commands.hpp"
#include "audio/deep_transcript/commands.hpp"
#include "audio/diarization/speaker_commands.hpp"
#include "audio/import/commands.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "audio/retranscription/commands.hpp"
#include "audio/session/commands.hpp"
#include "audio/system_audio_commands.hpp"
#include "crm_connector/commands.hpp"
#include "database/shell_host.hpp"
#include "database/transcript_edit_commands.hpp"
#include "notifications/commands.hpp"
#include "summary/commands.hpp"
#include "summary/language.hpp"
#include "summary/summary_commands.hpp"
#include "summary/summary_engine/commands.hpp"
#include "summary/template_commands.hpp"
#include "translation/commands.hpp"
#include "translation/needs.hpp"
#include "translation/output_devices.hpp"
#include "translation/settings.hpp"
#include "voxtral_engine/commands.hpp"

namespace app_lib {

// Evaluated once, while the table is built, and stored there as a value. The three keys are fixed
// and read no live state.
qv::shell::Json idle_transcription_status() {
    qv::shell::Json status = qv::shell::Json::object();
    status["chunks_in_queue"] = 0u;
    status["is_processing"] = false;
    status["last_activity_ms"] = 0u;
    return status;
}

// The table is writable only inside this function. Callers receive a pointer to const, so a new
// family has to be registered here, before the return.
std::shared_ptr<const qv::shell::CommandTable> build_command_table() {
    auto table = std::make_shared<qv::shell::CommandTable>();

    // Answered by the dispatcher itself on the UI thread, whatever the recording state is.
    table->add_constant("get_transcription_status", idle_transcription_status());

    // Each family keeps its bodies in its own commands.cpp and registers them here, in the order
    // of the families, with `void register_commands(qv::shell::CommandTable&)`:
    // The fresh database's default summary model is the summary family's recommendation.
    qv::database::register_commands(*table, qv::summary::summary_engine::recommended_summary_model);
    //   qv::audio::register_commands(*table);
    //   (each recognition engine's through its descriptor: app/engines.cpp)
    //   ...
    qv::audio::recording::register_commands(*table);
    qv::audio::recording_commands::register_commands(*table);
    // An engine may leave its register function empty, and calling an empty one would fail, hence
    // the test. An engine added to the list brings its commands along without a change here.
    for (const auto& engine : recognition_engines()->all())
        if (engine.program.register_commands) engine.program.register_commands(*table);
    qv::audio::import::register_commands(*table);
    qv::audio::retranscription::register_commands(*table);
    qv::audio::deep_transcript::register_commands(*table);
    // Registered by name and not through the loop above, so changes to the engine list neither add
    // nor remove these commands.
    qv::voxtral_engine::register_commands(*table);
    qv::summary::summary_engine::register_commands(*table);
    register_recording_stop(*table);
    register_audio_device_commands(*table);
    qv::translation::register_output_device_commands(*table);
    qv::audio::register_system_audio_commands(*table);
    register_shell_commands(*table);
    audio_playback::register_commands(*table);
    qv::translation::register_settings_commands(*table);
    qv::translation::commands::register_translation_settings_commands(*table);
    qv::translation::needs::register_readiness_command(*table);
    qv::database::transcript_edit_commands::register_commands(*table);
    qv::audio::diarization::speaker_commands::register_commands(*table);
    qv::notifications::register_commands(*table);
    qv::analytics::register_commands(*table);
    // The summary commands are spread over several register functions: three directly in
    // qv::summary, besides the summary engine's above and the language's below. Leaving one out
    // still compiles, but calls to its commands are then rejected as not found.
    qv::summary::register_commands(*table);
    qv::summary::register_template_commands(*table);
    qv::summary::register_summary_commands(*table);
    qv::summary::language::register_commands(*table);
    qv::api::register_commands(*table);
    qv::api::register_custom_openai_commands(*table);
    qv::api::register_companion_commands(*table);
    qv::crm_connector::register_commands(*table);
    onboarding::register_commands(*table);
    // Looked up from within app_lib, so this is a different family from qv::audio::recording and
    // qv::audio::recording_commands, both registered near the top. Keep the qualifiers when moving
    // these lines.
    recording::register_commands(*table);
    console_utils::register_commands(*table);

    return table;
}

}  // namespace app_lib
