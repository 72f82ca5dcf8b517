/*
 * Connects the recording commands to the application shell. Each table entry names a command, says
 * how its arguments are taken from the page's call, and gives a lambda that forwards to the
 * function doing the work. Commands that need preferences or meeting folders run through
 * with_services, which builds the store access, capture backend and dialog check for that one
 * call; the others call straight through. Stores opened on the way are shell stores wrapped to fit
 * the recording code's key-value interface.
 */
#include "audio/recording/shell_bindings.hpp"

#include <fstream>
#include <sstream>

#include "audio/recording/commands.hpp"
#include "audio/recording/settings_commands.hpp"
#include "shell/plugins.hpp"
#include "shell/store.hpp"
#include "util/store_object.hpp"

namespace qv::audio::recording {
namespace {

// Adapts a shell store to the KeyValueStore interface. Everything is forwarded except read, which
// goes back to the file when a key is missing, to tell an absent entry from a damaged one.
class ShellStore : public KeyValueStore {
public:
    explicit ShellStore(std::shared_ptr<shell::Store> store) : store_(std::move(store)) {}
    std::optional<Json> get(std::string_view key) const override { return store_->get(std::string(key)); }
    // The plugin reads a file with a repeated key as an empty store; the file itself says which
    // entry is damaged, unless the entry has been set since.
    expected<std::optional<Json>, std::string> read(std::string_view key) const override {
        // The value in memory wins, so an entry that was set after the damage was found is
        // returned without looking at the file.
        if (auto value = get(key)) return value;
        std::ifstream in(store_->path(), std::ios::binary);
        // A file that cannot be opened, such as one not saved yet, counts as a missing entry and
        // not as an error.
        if (!in) return std::optional<Json>();
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse_store_object(text.str());
        // Text that does not parse as a store object at all also reads as missing; an error is
        // returned only when the parser names this very key as damaged.
        if (!parsed) return std::optional<Json>();
        if (auto it = parsed->damaged.find(std::string(key)); it != parsed->damaged.end())
            return unexpected(it->second);
        return std::optional<Json>();
    }
    void set(const std::string& key, Json value) override { store_->set(key, std::move(value)); }
    expected<void, std::string> save() override { return store_->save(); }
    void set_aside(const std::string& why) override { store_->set_aside(why); }

private:
    // Shared ownership keeps the shell's store alive for as long as this adapter is held, even
    // after the ShellStoreFiles that opened it is gone.
    std::shared_ptr<shell::Store> store_;
};

// Runs body with services made for a single call. The stores and services live in this stack frame
// and the dialog check captures app by reference, so body must finish with them before it returns
// and must not hand them to work that outlives the call.
template <class Body>
expected<Json, std::string> with_services(shell::App& app, Body body) {
    ShellStoreFiles stores(app);
    RecordingStorageServices services{stores, process_capture_backend()};
    // Tells whether a folder was returned by the shell's own dialog. Without the dialog plugin the
    // answer is no for every folder, so nothing counts as chosen there.
    services.chosen_in_dialog = [&app](const std::filesystem::path& folder) {
        const auto* dialog = app.plugin<shell::plugins::DialogPlugin>();
        return dialog != nullptr && dialog->returned(folder);
    };
    return body(services);
}

}  // namespace

// Each call makes a new adapter around the store that the shell returns; the shell's error text is
// passed on unchanged when it cannot supply one.
expected<std::shared_ptr<KeyValueStore>, std::string> ShellStoreFiles::open(std::string_view name) {
    auto store = app_.store(std::string(name));
    if (!store) return unexpected(store.error());
    return std::shared_ptr<KeyValueStore>(std::make_shared<ShellStore>(std::move(*store)));
}

// The extractors after each lambda fill its parameters in order, app_handle() giving the App
// reference, so the two lists must be changed together. The quoted argument names are the keys the
// page sends.
void register_commands(shell::CommandTable& table) {
    using shell::app_handle;
    using shell::arg;
    using shell::Exec;
    using shell::path_arg;
    table.add(
        "get_recording_preferences", Exec::Task,
        [](shell::App& app) -> expected<Json, std::string> {
            return with_services(
                app, [](auto& s) { return get_recording_preferences_command(Json::object(), s); });
        },
        app_handle());
    // Passes the dialog check along with the preferences, so that the setter can ask whether a new
    // save folder came from the dialog.
    table.add(
        "set_recording_preferences", Exec::Task,
        [](shell::App& app, RecordingPreferences preferences) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return set_recording_preferences(preferences, s.stores, s.backend, s.chosen_in_dialog);
            });
        },
        app_handle(), arg<RecordingPreferences>("preferences"));
    // The folder arrives as a typed argument and is packed back into a JSON object, because the
    // checkpoint commands take the page's arguments in that form. The key has to stay
    // "meetingFolder" on both sides.
    table.add(
        "has_audio_checkpoints", Exec::Task,
        [](shell::App& app, std::string folder) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return has_audio_checkpoints_command(Json{{"meetingFolder", folder}}, s);
            });
        },
        app_handle(), path_arg<std::string>("meetingFolder"));
    table.add(
        "recover_audio_from_checkpoints", Exec::Task,
        [](shell::App& app, std::string folder, std::uint32_t rate) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return recover_audio_from_checkpoints_command(
                    Json{{"meetingFolder", folder}, {"sampleRate", rate}}, s);
            });
        },
        app_handle(), path_arg<std::string>("meetingFolder"), arg<std::uint32_t>("sampleRate"));
    table.add(
        "cleanup_checkpoints", Exec::Task,
        [](shell::App& app, std::string folder) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return cleanup_checkpoints_command(Json{{"meetingFolder", folder}}, s);
            });
        },
        app_handle(), path_arg<std::string>("meetingFolder"));

    table.add(
        "get_default_recordings_folder_path", Exec::Task,
        [](shell::App&) -> expected<Json, std::string> { return get_default_recordings_folder_path(); },
        app_handle());
    table.add(
        "open_recordings_folder", Exec::Task,
        [](shell::App& app) -> expected<Json, std::string> {
            return with_services(app, [](auto& s) {
                return open_recordings_folder(s.stores, s.backend, xdg_folder_shower());
            });
        },
        app_handle());
    table.add(
        "select_recording_folder", Exec::Task,
        [](shell::App&) -> expected<Json, std::string> { return select_recording_folder(); }, app_handle());
    table.add(
        "get_available_audio_backends", Exec::Task,
        [](shell::App&) -> expected<Json, std::string> { return get_available_audio_backends(); },
        app_handle());
    table.add(
        "get_audio_backend_info", Exec::Task,
        [](shell::App&) -> expected<Json, std::string> { return get_audio_backend_info(); }, app_handle());
    table.add(
        "get_current_audio_backend", Exec::Task,
        [](shell::App&) -> expected<Json, std::string> { return get_current_audio_backend(); }, app_handle());
    // Needs no services, as the choice goes to the capture layer's process-wide setting and not to
    // a store.
    table.add(
        "set_audio_backend", Exec::Task,
        [](shell::App&, std::string backend) -> expected<Json, std::string> {
            return set_audio_backend(backend);
        },
        app_handle(), arg<std::string>("backend"));
}

}  // namespace qv::audio::recording
