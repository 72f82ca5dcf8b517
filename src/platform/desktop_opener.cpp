/*
 * Runs xdg-open as a child process, either handing the child to the caller or waiting for it on a
 * detached thread.
 */
#include "platform/desktop_opener.hpp"

#include <chrono>
#include <thread>

#include "util/private_folder.hpp"
#include "util/proc.hpp"

namespace qv::platform {

expected<proc::Child, std::string> start_desktop_opener(const std::string& target) {
    proc::Options options;
    options.argv = {"xdg-open", target};
    options.stdout_mode = proc::Stdio::null;
    options.stderr_mode = proc::Stdio::null;
    options.parent_death_signal = 0;    // the program it opens is the user's
    options.umask = fsx::user_umask();  // and so is what that program saves
    return proc::Child::start(options);
}

expected<void, std::string> open_with_desktop(const std::string& target) {
    auto child = start_desktop_opener(target);
    if (!child) return unexpected(child.error());
    // The child moves into the thread, so the caller returns at once while the wait reaps the
    // opener. The exit status is not read: a target that xdg-open rejects after starting is no
    // error here. When the minute runs out, wait_for gives false and the child is disowned.
    std::thread([c = std::move(*child)]() mutable {
        if (!c.wait_for(std::chrono::minutes(1))) c.disown();
    }).detach();
    return {};
}

namespace {

class DesktopFolderOpener final : public FolderOpener {
public:
    expected<void, std::string> open(const std::filesystem::path& folder) override {
        return open_with_desktop(folder.string());
    }
};

}  // namespace

std::shared_ptr<FolderOpener> desktop_folder_opener() { return std::make_shared<DesktopFolderOpener>(); }

}  // namespace qv::platform
