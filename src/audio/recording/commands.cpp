/*
 * Adapts the storage functions to one common signature by unpacking the services each of them
 * needs; no state is kept here.
 */
#include "audio/recording/commands.hpp"

namespace qv::audio::recording {

expected<Json, std::string> get_recording_preferences_command(const Json&,
                                                              RecordingStorageServices& services) {
    return get_recording_preferences(services.stores, services.backend);
}

expected<Json, std::string> set_recording_preferences_command(const Json& args,
                                                              RecordingStorageServices& services) {
    return set_recording_preferences(args, services.stores, services.backend, services.chosen_in_dialog);
}

// The call below has the same name but passes a list of roots and a limit, so it resolves to
// another overload and does not recurse. The roots are worked out again on each call, so a changed
// recordings folder applies from the next command on.
expected<Json, std::string> has_audio_checkpoints_command(const Json& args,
                                                          RecordingStorageServices& services) {
    return has_audio_checkpoints_command(args, recordings_roots(services.stores, services.backend),
                                         services.ffmpeg_limit);
}

expected<Json, std::string> recover_audio_from_checkpoints_command(const Json& args,
                                                                   RecordingStorageServices& services) {
    return recover_audio_from_checkpoints_command(args, recordings_roots(services.stores, services.backend),
                                                  services.ffmpeg_limit);
}

// Told apart from the function it calls by the type of the second argument alone, since both take
// two.
expected<Json, std::string> cleanup_checkpoints_command(const Json& args,
                                                        RecordingStorageServices& services) {
    return cleanup_checkpoints_command(args, recordings_roots(services.stores, services.backend));
}

}  // namespace qv::audio::recording
