#pragma once
// What the program has to tell its user about files it found damaged (a database journal, a
// settings file), kept for the run: the notice is logged, sent to the pages that are open
// ("user-notice") and kept for a page that opens later (`get_user_notices`), so the window's page
// and a browser's both show it, whenever they load.
#include <mutex>
#include <string>
#include <vector>

#include "shell/commands.hpp"
#include "util/json.hpp"

namespace qv::shell {

class App;

inline constexpr const char* USER_NOTICE_EVENT = "user-notice";

struct UserNotice {
    std::string title;
    std::string message;
};

class UserNotices {
public:
    // Keeps `notice` unless the same one is kept already; true when it was new.
    bool add(UserNotice notice);
    std::vector<UserNotice> all() const;

private:
    mutable std::mutex mutex_;  // guards notices_
    std::vector<UserNotice> notices_;
};

nlohmann::ordered_json to_json(const UserNotice& notice);

// Tells the user `notice` through every way above. Safe from any thread; never blocks on the user.
void tell_user(App& app, UserNotice notice);

// `get_user_notices`: the notices of this run, oldest first.
void register_user_notice_commands(CommandTable& table);

}  // namespace qv::shell
