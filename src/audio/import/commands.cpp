/*
 * Connects the shell's command table to the audio import: choosing and checking a file, starting
 * an import, cancelling it and asking whether one runs. The handlers are thin. They take the
 * shared ImportServices where they need it, forward to the import and validation functions, and
 * return their result or error text. The file dialog is the one piece of logic kept here.
 */
#include "audio/import/commands.hpp"

#include <exception>
#include <future>

#include "audio/import/import.hpp"
#include "audio/import/validation.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::import {
namespace {

constexpr const char* TARGET = IMPORT_LOG_TARGET;

expected<Json, std::string> select_and_validate(const ImportServices& services) {
    log::info(TARGET, "Opening file dialog for audio import");
    std::vector<std::string> extensions(std::begin(ACCEPTED_EXTENSIONS), std::end(ACCEPTED_EXTENSIONS));
    std::optional<std::filesystem::path> picked;
    try {
        // The dialog runs on the blocking pool, and get() waits for it, which keeps the captured
        // references valid and rethrows an exception from the picker into the catch below. With no
        // picker installed the result is empty, the same as a cancelled dialog.
        picked = rt::spawn_blocking([&]() -> std::optional<std::filesystem::path> {
                     if (!services.pick_file) return std::nullopt;
                     return services.pick_file(DIALOG_FILTER_NAME, extensions);
                 }).get();
    } catch (const std::exception& e) {
        return unexpected(fmt::format("File dialog task failed: {}", e.what()));
    }
    if (!picked) {
        log::info(TARGET, "User cancelled file selection");
        // Cancelling is a success with a JSON null, so the caller can tell it from a failed
        // validation, which returns an error.
        return Json(nullptr);
    }
    // The lossy conversion is for the log line alone; validation gets the path as picked.
    log::info(TARGET, "User selected: {}", text::lossy_utf8(picked->string()));
    auto info = validate_audio_file(*picked, services.ffmpeg);
    if (!info) {
        log::error(TARGET, "Validation failed: {}", info.error());
        return unexpected(std::move(info).error());
    }
    return to_json(*info);
}

}  // namespace

void register_commands(shell::CommandTable& t) {
    using namespace qv::shell;
    t.add(
        "select_and_validate_audio_command", Exec::Task,
        [](std::shared_ptr<ImportServices> services) { return select_and_validate(*services); },
        shell::state<ImportServices>("services"));
    t.add(
        "validate_audio_file_command", Exec::Task,
        [](std::shared_ptr<ImportServices> services, std::string path) -> expected<Json, std::string> {
            log::info(TARGET, "Validating audio file: {}", text::lossy_utf8(path));
            auto info = validate_audio_file(path, services->ffmpeg);
            if (!info) return unexpected(std::move(info).error());
            return to_json(*info);
        },
        shell::state<ImportServices>("services"), path_arg<std::string>("path"));
    // The binders after the handler follow the order of its parameters. language, model and
    // provider share one type, so swapping two of them would not show up as a type mismatch.
    t.add(
        "start_import_audio_command", Exec::Task,
        [](std::shared_ptr<ImportServices> services, std::string source, std::string title,
           std::optional<std::string> language, std::optional<std::string> model,
           std::optional<std::string> provider) {
            return start_import_audio_command(
                services, ImportArgs{std::move(source), std::move(title), std::move(language),
                                     std::move(model), std::move(provider)});
        },
        shell::state<ImportServices>("services"), path_arg<std::string>("sourcePath"),
        arg<std::string>("title"), arg<std::optional<std::string>>("language"),
        path_arg<std::optional<std::string>>("model"), arg<std::optional<std::string>>("provider"));
    t.add("cancel_import_command", Exec::Task, [] { return cancel_import_command(); });
    // The query itself cannot fail; the explicit return type wraps its bool in the expected form
    // that the other handlers return.
    t.add("is_import_in_progress_command", Exec::Task,
          []() -> expected<bool, std::string> { return is_import_in_progress_command(); });
}

}  // namespace qv::audio::import
