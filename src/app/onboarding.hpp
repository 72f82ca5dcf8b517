#pragma once
// The onboarding status: the progress of the first-use flow, kept under the key "status" of the
// key-value store file "onboarding-status.json" in the application data directory. Loading never
// fails and never writes (any failure yields the default record); saving stamps the record with the
// time of the save. complete_onboarding also writes the chosen models into the app database.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/app_state.hpp"
#include "shell/store.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace app_lib::onboarding {

using qv::Json;

inline constexpr const char* STORE_FILE = "onboarding-status.json";
inline constexpr const char* STATUS_KEY = "status";

// Download state of the two models of the flow (not the catalogue's ModelStatus).
struct ModelStatus {
    std::string parakeet = "not_downloaded";
    std::string summary = "not_downloaded";
    std::optional<std::string> selected_summary_model;

    QV_FIELDS(ModelStatus, QV_FIELD(parakeet), QV_FIELD(summary),
              QV_FIELD(selected_summary_model).omit_absent())
    static constexpr qv::fields::ReadRules reading{"struct ModelStatus"};
};

struct OnboardingStatus {
    std::string version = "1.0";
    bool completed = false;
    std::uint8_t current_step = 1;
    ModelStatus model_status;
    std::string last_updated;  // RFC 3339 UTC with +00:00

    QV_FIELDS(OnboardingStatus, QV_FIELD(version), QV_FIELD(completed), QV_FIELD(current_step),
              QV_FIELD(model_status), QV_FIELD(last_updated))

    // The default record, stamped now.
    static OnboardingStatus defaults();
};

Json to_json(const OnboardingStatus& status);
// Every key is required except model_status.selected_summary_model; unknown keys are ignored.
qv::expected<OnboardingStatus, std::string> status_from_json(const Json& value);

// One key-value store file as the onboarding uses it.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<Json> get(const std::string& key) const = 0;
    virtual bool has(const std::string& key) const = 0;
    virtual void set(const std::string& key, Json value) = 0;
    virtual bool remove(const std::string& key) = 0;
    // Writes the whole store to its file.
    virtual qv::expected<void, std::string> save() const = 0;
    // A stored entry cannot be read (`why`): the file is copied aside before defaults replace it.
    virtual void set_aside(const std::string& why) { (void)why; }
};

// Opens the store of a file name in the application data directory.
using StoreOpener =
    std::function<qv::expected<std::shared_ptr<KeyValueStore>, std::string>(const std::string&)>;

// The store files of a shell store collection (the store plugin's files in the app data folder).
StoreOpener store_collection_opener(std::shared_ptr<qv::shell::StoreCollection> stores);

OnboardingStatus load_onboarding_status(const StoreOpener& stores);
qv::expected<void, std::string> save_onboarding_status(const StoreOpener& stores,
                                                       const OnboardingStatus& status);
qv::expected<void, std::string> reset_onboarding_status(const StoreOpener& stores);

// The command bodies.
qv::expected<Json, std::string> get_onboarding_status(const StoreOpener& stores);
qv::expected<Json, std::string> save_onboarding_status_cmd(const StoreOpener& stores,
                                                           const OnboardingStatus& status);
qv::expected<Json, std::string> reset_onboarding_status_cmd(const StoreOpener& stores);
qv::expected<Json, std::string> complete_onboarding(const StoreOpener& stores, qv::state::AppState& state,
                                                    const std::string& model);

}  // namespace app_lib::onboarding

namespace qv::json {
template <>
struct Reader<app_lib::onboarding::OnboardingStatus> {
    static expected<app_lib::onboarding::OnboardingStatus, std::string> read(const Json& v) {
        return app_lib::onboarding::status_from_json(v);
    }
};
}  // namespace qv::json

namespace qv::shell {
class App;
class CommandTable;
}  // namespace qv::shell

namespace app_lib::onboarding {
// The store files of the window shell's key-value store plugin.
StoreOpener shell_store_opener(qv::shell::App& app);
// Registers get_onboarding_status, save_onboarding_status_cmd, reset_onboarding_status_cmd and
// complete_onboarding.
void register_commands(qv::shell::CommandTable& table);
}  // namespace app_lib::onboarding
