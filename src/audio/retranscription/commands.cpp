/*
 * Registers the start, cancel and progress commands of the re-transcription in the shell's command
 * table. The lambdas only pack arguments and forward; the work and its errors come from the
 * functions they call.
 */
#include "audio/retranscription/commands.hpp"

#include "audio/retranscription/retranscription.hpp"

namespace qv::audio::retranscription {

void register_commands(shell::CommandTable& t) {
    using namespace qv::shell;
    // The descriptors after the lambda stand in the order of its parameters, so a parameter added
    // or moved in one list has to change in the other too. The names are the keys the caller
    // sends.
    t.add(
        "start_retranscription_command", Exec::Task,
        [](std::shared_ptr<RetranscriptionServices> services, std::string meeting_id, std::string folder,
           std::optional<std::string> language, std::optional<std::string> model,
           std::optional<std::string> provider) {
            return start_retranscription_command(
                services, RetranscriptionArgs{std::move(meeting_id), std::move(folder), std::move(language),
                                              std::move(model), std::move(provider)});
        },
        shell::state<RetranscriptionServices>("services"), arg<std::string>("meetingId"),
        path_arg<std::string>("meetingFolderPath"), arg<std::optional<std::string>>("language"),
        path_arg<std::optional<std::string>>("model"), arg<std::optional<std::string>>("provider"));
    t.add("cancel_retranscription_command", Exec::Task, [] { return cancel_retranscription_command(); });
    t.add("is_retranscription_in_progress_command", Exec::Task,
          []() -> expected<bool, std::string> { return is_retranscription_in_progress_command(); });
}

}  // namespace qv::audio::retranscription
