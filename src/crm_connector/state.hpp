#pragma once
// The connector's shared state: one first-come-first-served mutex around the in-memory connection,
// the pending pairing and the open previews. Nothing of it is ever persisted; the access token and
// the poll secret exist only here.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "crm_connector/records.hpp"

namespace qv::crm_connector {

struct ConnectorMemory {
    std::optional<SecretConnection> connection;
    std::optional<PendingPairing> pending_pairing;
    std::map<std::string, Review> reviews;
};

struct ConnectorOptions {
    std::function<TimePoint()> now;     // empty: the system clock
    std::optional<std::string> ca_file;  // PEM trust anchors replacing the system store (tests)
};

class CrmConnectorState {
public:
    explicit CrmConnectorState(ConnectorOptions options = {});
    CrmConnectorState(const CrmConnectorState&) = delete;
    CrmConnectorState& operator=(const CrmConnectorState&) = delete;

    // Holds the mutex for its lifetime; waiters are served in arrival order.
    class Guard {
    public:
        explicit Guard(CrmConnectorState& state);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ConnectorMemory& memory() { return state_.memory_; }

    private:
        CrmConnectorState& state_;
    };

    TimePoint now() const;
    const ConnectorOptions& options() const { return options_; }

private:
    ConnectorOptions options_;
    std::mutex mu_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // guarded by mu_
    std::uint64_t serving_ = 0;      // guarded by mu_
    ConnectorMemory memory_;         // only under a Guard
};

}  // namespace qv::crm_connector
