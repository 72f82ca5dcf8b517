/*
 * Keeps distinct notices in one mutex-guarded list held as app state. tell_user stores a notice
 * first, then logs and emits it only if it was new; the command returns a copy of that list as
 * JSON.
 */
#include "shell/user_notices.hpp"

#include "shell/app.hpp"
#include "util/log.hpp"

namespace qv::shell {
namespace {
constexpr const char* TARGET = "app_lib";
}

bool UserNotices::add(UserNotice notice) {
    std::lock_guard lock(mutex_);
    // Both fields must match: the same title with another message counts as new.
    for (const auto& kept : notices_)
        if (kept.title == notice.title && kept.message == notice.message) return false;
    notices_.push_back(std::move(notice));
    return true;
}

std::vector<UserNotice> UserNotices::all() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

nlohmann::ordered_json to_json(const UserNotice& notice) {
    return nlohmann::ordered_json{{"title", notice.title}, {"message", notice.message}};
}

void tell_user(App& app, UserNotice notice) {
    app.manage_if_absent(std::make_shared<UserNotices>());
    // add takes its own copy, so notice is still intact for the log and event below.
    if (!app.state<UserNotices>()->add(notice)) return;
    qv::log::warn(TARGET, "{}: {}", notice.title, notice.message);
    app.emit(USER_NOTICE_EVENT, to_json(notice));
}

void register_user_notice_commands(CommandTable& table) {
    table.add(
        "get_user_notices", Exec::Task,
        [](App& app) -> expected<Json, std::string> {
            Json out = Json::array();
            // Without that state the answer is an empty array, not an error.
            if (auto notices = app.try_state<UserNotices>())
                for (const auto& n : notices->all()) out.push_back(to_json(n));
            return out;
        },
        app_handle());
}

}  // namespace qv::shell
