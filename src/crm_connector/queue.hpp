#pragma once
// The publication queue: storing an approved preview, one delivery attempt of a stored row, the
// explicit retry, and browsing and local removal of rows.
#include <optional>
#include <string>

#include "crm_connector/state.hpp"
#include "database/pool.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::crm_connector {

inline constexpr std::size_t INGEST_ANSWER_LIMIT = 2'000'000;
inline constexpr int QUEUE_LIST_LIMIT = 100;
inline constexpr const char* UNCONFIRMED_DELIVERY =
    "Talvoric may already have received this snapshot. Review and retry this exact snapshot to confirm "
    "delivery without creating a duplicate.";
inline constexpr const char* ACCESS_REVOKED =
    "Talvoric access was revoked or expired. Reconnect the original user and workspace, then review and retry.";

expected<QueueItem, std::string> queue_item(database::Pool& pool, const std::string& id);
// The meeting id of an acknowledging answer: {"meeting":{"id":"<uuid>"}}.
std::optional<std::string> acknowledged_meeting_id(const Json& answer);

expected<Json, std::string> publish(CrmConnectorState& state, database::Pool& pool, const std::string& review_id,
                                    bool review_accepted, bool send_now);
expected<Json, std::string> retry(CrmConnectorState& state, database::Pool& pool, const std::string& queue_id,
                                  bool review_accepted);

expected<Json, std::string> list_queue(database::Pool& pool);
expected<Json, std::string> get_queue_item(database::Pool& pool, const std::string& queue_id);
expected<Json, std::string> remove_local_copy(CrmConnectorState& state, database::Pool& pool,
                                              const std::string& queue_id, bool confirmed);

}  // namespace qv::crm_connector
