/*
 * Keeps listeners by event name and runs them outside the lock, so a handler may itself call
 * listen() or unlisten().
 */
#include "shell/events.hpp"

#include "util/log.hpp"

namespace qv::shell {

void ListenHandle::unlisten() {
    if (auto bus = bus_.lock()) bus->unlisten(id_);
    bus_.reset();
}

ListenHandle EventBus::listen(const std::string& event, EventHandler handler) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    entries_.push_back({id, event, std::make_shared<EventHandler>(std::move(handler))});
    // The bus must be owned by a shared_ptr: otherwise weak_from_this() is empty and the handle's
    // unlisten() removes nothing.
    return ListenHandle(weak_from_this(), id);
}

void EventBus::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void EventBus::dispatch(const std::string& event, const Json& payload) {
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
        // The copied shared pointers keep handlers alive, so one removed after this block still
        // runs in this round.
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.event == event) handlers.push_back(e.handler);
    }
    for (const auto& h : handlers) {
        try {
            (*h)(payload);
        } catch (const std::exception& e) {
            qv::log::error("qv::shell", "Listener of {} failed: {}", event, e.what());
        }
    }
}

}  // namespace qv::shell
