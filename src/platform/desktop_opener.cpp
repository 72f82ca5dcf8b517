#include "platform/desktop_opener.hpp"

#include <chrono>
#include <thread>

#include "util/proc.hpp"

namespace qv::platform {

expected<void, std::string> open_with_desktop(const std::string& target) {
    proc::Options options;
    options.argv = {"xdg-open", target};
    options.stdout_mode = proc::Stdio::null;
    options.stderr_mode = proc::Stdio::null;
    auto child = proc::Child::start(options);
    if (!child) return unexpected(child.error());
    std::thread([c = std::move(*child)]() mutable {
        if (!c.wait_for(std::chrono::minutes(1))) c.disown();
    }).detach();
    return {};
}

}  // namespace qv::platform
