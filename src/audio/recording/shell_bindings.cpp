#include "audio/recording/shell_bindings.hpp"

#include "audio/recording/commands.hpp"
#include "shell/store.hpp"

namespace qv::audio::recording {
namespace {

class ShellStore : public KeyValueStore {
public:
    explicit ShellStore(std::shared_ptr<shell::Store> store) : store_(std::move(store)) {}
    std::optional<Json> get(std::string_view key) const override { return store_->get(std::string(key)); }
    void set(const std::string& key, Json value) override { store_->set(key, std::move(value)); }
    expected<void, std::string> save() override { return store_->save(); }

private:
    std::shared_ptr<shell::Store> store_;
};

template <class Body>
expected<Json, std::string> with_services(shell::App& app, Body body) {
    ShellStoreFiles stores(app);
    RecordingStorageServices services{stores, process_capture_backend()};
    return body(services);
}

}  // namespace

expected<std::shared_ptr<KeyValueStore>, std::string> ShellStoreFiles::open(std::string_view name) {
    auto store = app_.store(std::string(name));
    if (!store) return unexpected(store.error());
    return std::shared_ptr<KeyValueStore>(std::make_shared<ShellStore>(std::move(*store)));
}

void register_commands(shell::CommandTable& table) {
    using shell::app_handle;
    using shell::arg;
    using shell::Exec;
    table.add(
        "get_recording_preferences", Exec::Task,
        [](shell::App& app) -> expected<Json, std::string> {
            return with_services(
                app, [](auto& s) { return get_recording_preferences_command(Json::object(), s); });
        },
        app_handle());
    table.add(
        "set_recording_preferences", Exec::Task,
        [](shell::App& app, RecordingPreferences preferences) -> expected<Json, std::string> {
            return with_services(
                app, [&](auto& s) { return set_recording_preferences(preferences, s.stores, s.backend); });
        },
        app_handle(), arg<RecordingPreferences>("preferences"));
    table.add(
        "has_audio_checkpoints", Exec::Task,
        [](shell::App& app, std::string folder) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return has_audio_checkpoints_command(Json{{"meetingFolder", folder}}, s);
            });
        },
        app_handle(), arg<std::string>("meetingFolder"));
    table.add(
        "recover_audio_from_checkpoints", Exec::Task,
        [](shell::App& app, std::string folder, std::uint32_t rate) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return recover_audio_from_checkpoints_command(
                    Json{{"meetingFolder", folder}, {"sampleRate", rate}}, s);
            });
        },
        app_handle(), arg<std::string>("meetingFolder"), arg<std::uint32_t>("sampleRate"));
    table.add(
        "cleanup_checkpoints", Exec::Task,
        [](shell::App& app, std::string folder) -> expected<Json, std::string> {
            return with_services(app, [&](auto& s) {
                return cleanup_checkpoints_command(Json{{"meetingFolder", folder}}, s);
            });
        },
        app_handle(), arg<std::string>("meetingFolder"));
}

}  // namespace qv::audio::recording
