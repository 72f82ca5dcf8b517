#include "app/shell_commands.hpp"

#include <utility>

#include "audio/transcription/language_preference.hpp"
#include "util/log.hpp"

namespace app_lib {

namespace {
constexpr const char* TARGET = "app_lib";
}

qv::expected<void, std::string> set_language_preference(std::string language) {
    qv::log::info(TARGET, "Setting language preference to: {}", language);
    qv::audio::transcription::store_language_preference(std::move(language));
    return {};
}

void register_shell_commands(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    table.add("set_language_preference", Exec::Task, set_language_preference, arg<std::string>("language"));
}

}  // namespace app_lib
