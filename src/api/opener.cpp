/*
 * Starts the desktop's opener and keeps children that outlast the wait in a mutex-guarded list,
 * which is pruned whenever a child is handed to `keep`.
 */
#include "api/opener.hpp"

#include <algorithm>
#include <chrono>

#include "platform/desktop_opener.hpp"

namespace qv::api {

Opener::~Opener() {
    std::lock_guard lock(mutex_);
    for (auto& child : running_)
        if (!child.try_wait()) child.disown();
}

void Opener::keep(proc::Child child) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [](proc::Child& c) { return c.try_wait().has_value(); });
    if (child.running()) running_.push_back(std::move(child));
}

expected<void, std::string> Opener::open(const std::string& target, proc::Millis wait) {
    auto child = platform::start_desktop_opener(target);
    if (!child) return unexpected(std::move(child).error());
    if (wait.count() > 0) child->wait_for(wait);
    keep(std::move(*child));
    return {};
}

bool Opener::wait_idle(proc::Millis limit) {
    std::vector<proc::Child> waiting;
    {
        std::lock_guard lock(mutex_);
        // Taking the children out lets the waits run without the lock; one that a parallel `open`
        // adds meanwhile is not waited for.
        waiting.swap(running_);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool idle = true;
    // All children share one deadline: with a limit of 100 ms, 70 spent on the first leave 30 for
    // the second.
    for (auto& child : waiting) {
        const auto left =
            std::max(proc::Millis(0),
                     std::chrono::duration_cast<proc::Millis>(deadline - std::chrono::steady_clock::now()));
        if (!child.wait_for(left)) idle = false;
    }
    for (auto& child : waiting) keep(std::move(child));
    return idle;
}

}  // namespace qv::api
