#pragma once
// The event channel inside the process: internal listeners by event name. Pages receive every
// event through their front door; App::emit feeds both.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qv::shell {

using Json = nlohmann::ordered_json;
using EventHandler = std::function<void(const Json& payload)>;

class EventBus;

// Returned by listen(); unlisten() removes the listener (idempotent, safe after the bus is gone).
class ListenHandle {
public:
    ListenHandle() = default;
    void unlisten();
    std::uint64_t id() const { return id_; }

private:
    friend class EventBus;
    ListenHandle(std::weak_ptr<EventBus> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id) {}
    std::weak_ptr<EventBus> bus_;
    std::uint64_t id_ = 0;
};

class EventBus : public std::enable_shared_from_this<EventBus> {
public:
    ListenHandle listen(const std::string& event, EventHandler handler);
    void unlisten(std::uint64_t id);
    // Calls every listener of `event` on the calling thread, outside the bus's lock. A listener
    // that throws is logged and the others still run.
    void dispatch(const std::string& event, const Json& payload);

private:
    struct Entry {
        std::uint64_t id;
        std::string event;
        std::shared_ptr<EventHandler> handler;
    };
    std::mutex mutex_;  // guards entries_, next_id_
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace qv::shell
