/*
 * Hands out guards in ticket order: each takes the next number, waits until it is served and
 * advances the count when destroyed.
 */
#include "crm_connector/state.hpp"

namespace qv::crm_connector {

CrmConnectorState::CrmConnectorState(ConnectorOptions options) : options_(std::move(options)) {}

CrmConnectorState::Guard::Guard(CrmConnectorState& state) : state_(state) {
    std::unique_lock lock(state_.mu_);
    const std::uint64_t ticket = state_.next_ticket_++;
    state_.turn_.wait(lock, [&] { return state_.serving_ == ticket; });
}

CrmConnectorState::Guard::~Guard() {
    {
        std::lock_guard lock(state_.mu_);
        ++state_.serving_;
    }
    // notify_one could wake a waiter whose ticket is not next and leave the right one asleep.
    state_.turn_.notify_all();
}

TimePoint CrmConnectorState::now() const { return options_.now ? options_.now() : timefmt::now_utc(); }

}  // namespace qv::crm_connector
