/*
 * Keeps the first-use progress record in a key-value store and, on completion, writes the chosen
 * models to the database as well. Each operation receives a StoreOpener and opens the file by
 * name, so the same logic runs over a store collection or the running application's stores.
 * Failures travel back as text, except on loading, which falls back to defaults. The command
 * functions wrap the plain operations, adding a message prefix and a JSON result, and the
 * registration at the end binds them to the application.
 */
#include "app/onboarding.hpp"

#include "audio/transcription/providers.hpp"
#include "database/repositories/setting.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/llm_providers.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::onboarding {
namespace {

constexpr const char* TARGET = "app_lib::onboarding";
// The same identifier that reading the transcript configuration falls back to when none is stored,
// so completing the flow writes that default down explicitly.
constexpr const char* TRANSCRIPTION_MODEL = "parakeet-tdt-0.6b-v3-int8";

// The one source of stamps for default and saved records, so both carry the same format.
std::string now_stamp() { return qv::timefmt::db_stamp(qv::timefmt::now_utc()); }

}  // namespace

// The member initialisers supply every other field; only the stamp has to be worked out at run
// time.
OnboardingStatus OnboardingStatus::defaults() {
    OnboardingStatus s;
    s.last_updated = now_stamp();
    return s;
}

Json to_json(const OnboardingStatus& s) { return qv::fields::to_json(s); }

qv::expected<OnboardingStatus, std::string> status_from_json(const Json& value) {
    return qv::fields::read<OnboardingStatus>(value, {"struct OnboardingStatus"});
}

// ---- the record's operations ----

OnboardingStatus load_onboarding_status(const StoreOpener& stores) {
    auto store = stores(STORE_FILE);
    if (!store) {
        qv::log::warn(TARGET, "Failed to access onboarding store: {}, using defaults", store.error());
        return OnboardingStatus::defaults();
    }
    // An absent key is the normal state before the first save or after a reset, so it is logged as
    // information and not as a warning.
    auto value = (*store)->get(STATUS_KEY);
    if (!value) {
        qv::log::info(TARGET, "No stored onboarding status found, using defaults");
        return OnboardingStatus::defaults();
    }
    auto status = status_from_json(*value);
    // An entry can exist and still not fit the record, for example when a required key is missing.
    // It is set aside here because a caller such as complete_onboarding saves right after loading,
    // which would overwrite the only copy.
    if (!status) {
        qv::log::warn(TARGET, "Failed to deserialize onboarding status: {}, using defaults", status.error());
        (*store)->set_aside("the onboarding status: " + status.error());
        return OnboardingStatus::defaults();
    }
    qv::log::info(TARGET, "Loaded onboarding status from store - Step: {}, Completed: {}",
                  status->current_step, status->completed);
    return std::move(*status);
}

// Stores the record under a fresh stamp. Success is returned only once the store has been written
// to disk, so callers may treat it as persisted.
qv::expected<void, std::string> save_onboarding_status(const StoreOpener& stores,
                                                       const OnboardingStatus& status) {
    qv::log::info(TARGET, "Saving onboarding status: step={}, completed={}", status.current_step,
                  status.completed);
    auto store = stores(STORE_FILE);
    if (!store) return qv::unexpected("Failed to access onboarding store: " + store.error());
    // The caller's record is const and keeps its old stamp; whatever last_updated it carries is
    // replaced in the copy, so a time sent by the page never reaches the file.
    OnboardingStatus copy = status;
    copy.last_updated = now_stamp();
    Json value;
    // Conversion happens before the entry is set, so an exception leaves the stored entry as it
    // was and becomes an ordinary error text.
    try {
        value = to_json(copy);
    } catch (const std::exception& e) {
        return qv::unexpected(std::string("Failed to serialize onboarding status: ") + e.what());
    }
    (*store)->set(STATUS_KEY, std::move(value));
    if (auto saved = (*store)->save(); !saved)
        return qv::unexpected("Failed to save onboarding store to disk: " + saved.error());
    qv::log::info(TARGET, "Successfully persisted onboarding status to disk");
    return {};
}

// Removes the entry instead of writing defaults, so get_onboarding_status answers null afterwards,
// as before the first save. The result of remove is ignored: resetting when nothing is stored
// still succeeds if the save does.
qv::expected<void, std::string> reset_onboarding_status(const StoreOpener& stores) {
    qv::log::info(TARGET, "Resetting onboarding status");
    auto store = stores(STORE_FILE);
    if (!store) return qv::unexpected("Failed to access onboarding store: " + store.error());
    (*store)->remove(STATUS_KEY);
    if (auto saved = (*store)->save(); !saved)
        return qv::unexpected("Failed to save onboarding store after reset: " + saved.error());
    qv::log::info(TARGET, "Successfully reset onboarding status");
    return {};
}

// Answers null when nothing is stored, which loading alone cannot tell, since it returns defaults
// for an absent entry and an unreadable one alike.
qv::expected<Json, std::string> get_onboarding_status(const StoreOpener& stores) {
    OnboardingStatus status = load_onboarding_status(stores);
    // Opened a second time because loading hides a failed open behind defaults; here the same
    // failure is returned to the caller.
    auto store = stores(STORE_FILE);
    if (!store) return qv::unexpected("Failed to access store: " + store.error());
    if (!(*store)->has(STATUS_KEY)) return Json(nullptr);
    return to_json(status);
}

// Wraps the error once more, so a store that cannot be opened reads "Failed to save onboarding
// status: Failed to access onboarding store: ..." to the page. Success is JSON null.
qv::expected<Json, std::string> save_onboarding_status_cmd(const StoreOpener& stores,
                                                           const OnboardingStatus& status) {
    if (auto r = save_onboarding_status(stores, status); !r)
        return qv::unexpected("Failed to save onboarding status: " + r.error());
    return Json(nullptr);
}

qv::expected<Json, std::string> reset_onboarding_status_cmd(const StoreOpener& stores) {
    if (auto r = reset_onboarding_status(stores); !r)
        return qv::unexpected("Failed to reset onboarding status: " + r.error());
    return Json(nullptr);
}

// Runs three writes in order: summary model, transcription model, then the record. The first
// failure ends the call and earlier writes stay, so the record is saved as completed only after
// both database writes have succeeded.
qv::expected<Json, std::string> complete_onboarding(const StoreOpener& stores, qv::state::AppState& state,
                                                    const std::string& model) {
    using qv::database::repositories::setting::SettingsRepository;
    qv::log::info(TARGET, "Completing onboarding with builtin-ai model: {}", model);
    auto& pool = state.db_manager.pool();
    if (auto r = SettingsRepository::save_model_config(pool, std::string(qv::llm_providers::BUILTIN_AI),
                                                       model, "large-v3-turbo", std::nullopt);
        !r) {
        std::string text = "Failed to save builtin-ai model config: " + r.error().to_string();
        qv::log::error(TARGET, "{}", text);
        return qv::unexpected(std::move(text));
    }
    qv::log::info(TARGET, "Saved builtin-ai model config: model={}", model);
    // The caller chooses only the summary model; the speech provider and model are fixed by this
    // program.
    if (auto r = SettingsRepository::save_transcript_config(pool, qv::audio::providers::PARAKEET,
                                                            TRANSCRIPTION_MODEL);
        !r) {
        std::string text = "Failed to save transcription model config: " + r.error().to_string();
        qv::log::error(TARGET, "{}", text);
        return qv::unexpected(std::move(text));
    }
    qv::log::info(TARGET, "Saved transcription model config: provider=parakeet, model={}",
                  TRANSCRIPTION_MODEL);
    // Starts from the stored record so that its version is kept; if it is absent or unreadable,
    // the defaults are completed instead.
    OnboardingStatus status = load_onboarding_status(stores);
    status.completed = true;
    // Completion jumps to step 4 and marks both models as downloaded, whatever the loaded record
    // said about them.
    status.current_step = 4;
    status.model_status.parakeet = "downloaded";
    status.model_status.summary = "downloaded";
    status.model_status.selected_summary_model = model;
    if (auto r = save_onboarding_status(stores, status); !r)
        return qv::unexpected("Failed to save completed onboarding status: " + r.error());
    qv::log::info(TARGET, "Onboarding completed successfully with model: {}", model);
    return Json(nullptr);
}

}  // namespace app_lib::onboarding

namespace app_lib::onboarding {
namespace {

// One store file of the shell's plugin, seen through the onboarding's store interface.
class ShellStore final : public KeyValueStore {
public:
    // The methods use the pointer without a check, so it must not be null; both openers below
    // construct the adapter only after their open has succeeded.
    explicit ShellStore(std::shared_ptr<qv::shell::Store> store) : store_(std::move(store)) {}
    std::optional<Json> get(const std::string& key) const override { return store_->get(key); }
    bool has(const std::string& key) const override { return store_->has(key); }
    void set(const std::string& key, Json value) override { store_->set(key, std::move(value)); }
    bool remove(const std::string& key) override { return store_->remove(key); }
    qv::expected<void, std::string> save() const override { return store_->save(); }
    // The base version does nothing, so without this override the code would still compile but
    // unreadable entries would no longer be copied aside.
    void set_aside(const std::string& why) override { store_->set_aside(why); }

private:
    std::shared_ptr<qv::shell::Store> store_;
};

}  // namespace

// The returned opener shares ownership of the collection, so it can be kept and called after the
// caller has let go of its own pointer.
StoreOpener store_collection_opener(std::shared_ptr<qv::shell::StoreCollection> stores) {
    return [stores = std::move(stores)](
               const std::string& name) -> qv::expected<std::shared_ptr<KeyValueStore>, std::string> {
        auto store = stores->open(name);
        if (!store) return qv::unexpected(store.error());
        // Each open gets its own adapter, converted to the interface pointer that the expected
        // result holds.
        return std::shared_ptr<KeyValueStore>(std::make_shared<ShellStore>(std::move(*store)));
    };
}

// Unlike the opener above, this one only refers to its source, so it must not outlive the
// application. The commands below build one for each call and drop it at the end.
StoreOpener shell_store_opener(qv::shell::App& app) {
    return [&app](const std::string& name) -> qv::expected<std::shared_ptr<KeyValueStore>, std::string> {
        auto store = app.store(name);
        if (!store) return qv::unexpected(store.error());
        return std::shared_ptr<KeyValueStore>(std::make_shared<ShellStore>(std::move(*store)));
    };
}

void register_commands(qv::shell::CommandTable& t) {
    using qv::shell::App;
    using qv::shell::app_handle;
    using qv::shell::arg;
    using qv::shell::Exec;
    using qv::shell::path_arg;
    t.add(
        "get_onboarding_status", Exec::Task,
        [](App& app) { return get_onboarding_status(shell_store_opener(app)); }, app_handle());
    // The status argument is read through the Reader specialisation in the header, and so by the
    // same rules as a stored record.
    t.add(
        "save_onboarding_status_cmd", Exec::Task,
        [](App& app, OnboardingStatus status) {
            return save_onboarding_status_cmd(shell_store_opener(app), status);
        },
        app_handle(), arg<OnboardingStatus>("status"));
    t.add(
        "reset_onboarding_status_cmd", Exec::Task,
        [](App& app) { return reset_onboarding_status_cmd(shell_store_opener(app)); }, app_handle());
    // The only one of the four commands that needs the database state, as it alone writes settings
    // outside the store file.
    t.add(
        "complete_onboarding", Exec::Task,
        [](App& app, std::shared_ptr<qv::state::AppState> state, std::string model) {
            return complete_onboarding(shell_store_opener(app), *state, model);
        },
        app_handle(), qv::shell::state<qv::state::AppState>("state"), path_arg<std::string>("model"));
}

}  // namespace app_lib::onboarding
