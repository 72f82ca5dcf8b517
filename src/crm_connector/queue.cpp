/*
 * Stores approved previews as queue rows and makes delivery attempts to the CRM from those rows.
 * publish checks a preview in memory, store_review writes it, and send_item posts it if asked;
 * retry enters at send_item with a row stored earlier. Each attempt is marked in the database
 * before the request and its outcome recorded afterwards, so an interrupted delivery is still
 * known to be possibly received. publish, retry and remove_local_copy hold the state guard for the
 * whole call, in the first two including the network exchange. Listing and reading rows need only
 * the database.
 */
#include "crm_connector/queue.hpp"

#include "crm_connector/connector.hpp"
#include "crm_connector/packet.hpp"
#include "database/repositories/crm_publication.hpp"
#include "database/sqlite.hpp"

namespace qv::crm_connector {
namespace {

namespace repo = database::repositories::crm_publication;

constexpr const char* OTHER_DESTINATION =
    "This publication belongs to another destination. Reconnect the original workspace and user; queued content "
    "is never retargeted.";
constexpr const char* CONFLICT =
    "Talvoric rejected this revision or destination. Review the existing publication before creating a new "
    "revision.";
constexpr const char* REJECTED =
    "Talvoric rejected this publication. Check its connection and supported export limits before retrying.";

// Guards a stored row against going to another workspace, user, server or installation than the
// one approved. The connection's expiry is no part of the comparison, so reconnecting as the same
// user still matches. The packet limits are applied again because the row comes from storage.
expected<void, std::string> ensure_destination(const QueueItem& item, const SecretConnection& connection,
                                               const std::string& source_id) {
    if (!(item.destination == destination(connection.info(), source_id)) || item.packet.source_id != source_id)
        return Fail(OTHER_DESTINATION);
    return validate_packet(item.packet);
}

// What one attempt writes back to the row. status says whether the row is queued, sent or blocked;
// delivery_state says what is known about the remote copy: unknown, confirmed or rejected.
struct Outcome {
    std::string status;
    std::string delivery_state;
    std::optional<std::string> error;
    std::optional<std::string> remote_meeting_id;
};

// Maps the server's answer to an Outcome. Only a 2xx answer carrying a valid meeting id confirms
// delivery; where the answer leaves doubt, the row stays queued and can be retried.
Outcome classify(http::Transfer& transfer, const std::string& state_before) {
    // A refusal now says nothing about an earlier attempt that may have arrived. A row that was
    // "unknown" therefore stays "unknown" even after a 409, while one with no such doubt becomes
    // "rejected".
    const std::string refused_state = state_before == "unknown" ? "unknown" : "rejected";
    const Outcome unconfirmed{"queued", "unknown", UNCONFIRMED_DELIVERY, std::nullopt};
    auto head = transfer.wait_head();
    // No response head does not prove that the request failed to arrive, so this is unconfirmed
    // and not rejected.
    if (!head) return unconfirmed;
    const long code = head->status;
    if (code >= 200 && code <= 299) {
        // A success status alone is not enough. A body that cannot be read as JSON within the size
        // limit, or that lacks the id, leaves the delivery unconfirmed.
        auto answer = bounded_json(transfer, INGEST_ANSWER_LIMIT);
        if (!answer) return unconfirmed;
        auto remote = acknowledged_meeting_id(*answer);
        if (!remote) return unconfirmed;
        return {"sent", "confirmed", std::nullopt, std::move(*remote)};
    }
    // finish recognises this exact message and drops the connection because of it.
    if (code == 401 || code == 403) return {"blocked", refused_state, ACCESS_REVOKED, std::nullopt};
    if (code == 409) return {"blocked", refused_state, CONFLICT, std::nullopt};
    // Rate limiting and server errors are treated as passing trouble, so the row is not blocked.
    if (code == 429 || (code >= 500 && code <= 599)) return unconfirmed;
    // Remaining codes, such as 400 or 413, block the row.
    return {"blocked", refused_state, REJECTED, std::nullopt};
}

// Makes one attempt and returns the row as stored afterwards. A refusal by the server is not an
// error here: it shows in the item's status and error. Fail means that a check, the client or the
// database stopped the work.
expected<QueueItem, std::string> send_item(const CrmConnectorState& state, database::Pool& pool,
                                           const QueueItem& item, const SecretConnection& connection,
                                           const std::string& source_id) {
    if (auto ok = ensure_destination(item, connection, source_id); !ok) return Fail(ok.error());
    // A confirmed row is returned without a request, so retrying it sends nothing. The destination
    // check above still applies to it.
    if (item.status == "sent") return item;
    // The client is obtained before the attempt is marked, so a failure here does not leave the
    // row looking possibly delivered.
    auto c = client(state);
    if (!c) return Fail(c.error());
    // The mark of a possible delivery is durable before any byte leaves.
    if (auto marked = repo::mark_attempt(pool, item.id, UNCONFIRMED_DELIVERY); !marked)
        return Fail(db_error(marked.error()));

    http::Request request;
    request.method = "POST";
    request.url = item.destination.base_url + "/api/meetings/ingest";
    request.headers.emplace_back("Authorization", "Bearer " + connection.access_token);
    request.headers.emplace_back("Content-Type", "application/json");
    // The stored bytes are sent, not a new serialisation, so each retry posts the same body.
    request.body = item.packet_text;
    http::Transfer transfer(**c, std::move(request));
    // item was loaded before mark_attempt ran, so this is the state left by earlier attempts and
    // not the mark just made. classify depends on that difference.
    const Outcome outcome = classify(transfer, item.delivery_state);

    // If this write fails, the caller gets an error although the server may have the packet; the
    // mark made before sending still records that possibility.
    if (auto recorded = repo::record_outcome(pool, item.id, outcome.status, outcome.delivery_state, outcome.error,
                                             outcome.remote_meeting_id);
        !recorded)
        return Fail(db_error(recorded.error()));
    return queue_item(pool, item.id);
}

// Makes sure a row exists for the review and returns it. The inner block ends the transaction and
// gives up its connection before queue_item goes back to the pool.
expected<QueueItem, std::string> store_review(CrmConnectorState& state, database::Pool& pool, const Review& review,
                                              const std::string& snapshot) {
    {
        auto conn = pool.acquire();
        if (!conn) return Fail(STORAGE_UNAVAILABLE);
        auto tx = database::Transaction::begin(conn->get());
        if (!tx) return Fail(STORAGE_UNAVAILABLE);
        auto existing = repo::count_id(conn->get(), review.review_id);
        if (!existing) return Fail(db_error(existing.error()));
        // The review id is also the row id, and publishing does not remove the preview. Publishing
        // it a second time finds the row and reuses it instead of inserting another.
        if (*existing == 0) {
            const auto& p = review.packet;
            auto ledger = repo::ledger_revision(conn->get(), p.source_id, p.local_meeting_id);
            if (!ledger) return Fail(db_error(ledger.error()));
            // The ledger must be behind the preview: with revision 2 in hand, a ledger at 1 or
            // with no entry lets it pass, while 2 or more refuses it.
            if (*ledger && **ledger >= p.revision)
                return Fail(
                    "This preview predates a removed local publication. Prepare and review a fresh revision.");
            auto inserted = repo::insert_queued(
                conn->get(),
                {review.review_id, p.source_id, p.local_meeting_id, p.revision, snapshot, rfc3339(state.now())});
            if (!inserted)
                return Fail(
                    "Could not queue this snapshot; another reviewed revision may already exist. Prepare a fresh "
                    "preview.");
        }
        if (auto committed = tx->commit(); !committed) return Fail(db_error(committed.error()));
    }
    auto item = queue_item(pool, review.review_id);
    // The row was just committed or found, so its absence now is reported as a storage problem.
    // The comparison relies on the exact text that queue_item returns.
    if (!item && item.error() == "Publication not found.") return Fail(STORAGE_UNAVAILABLE);
    return item;
}

// The live connection (copied: a revocation clears the original) and the installation source id.
struct Sender {
    SecretConnection connection;
    std::string source;
};
// Fails if there is no live connection, before the source id is read.
expected<Sender, std::string> live_sender(const ConnectorMemory& memory, const CrmConnectorState& state,
                                          database::Pool& pool) {
    auto live = active_connection(memory.connection, state.now());
    if (!live) return Fail(live.error());
    auto source = source_id(pool);
    if (!source) return Fail(source.error());
    return Sender{**live, std::move(*source)};
}

// After a delivery that reports revoked access, the connection and every open preview are dropped.
Json finish(ConnectorMemory& memory, const QueueItem& item) {
    // Compares the message text, so ACCESS_REVOKED has to reach the row and come back unchanged.
    if (item.error && *item.error == ACCESS_REVOKED) {
        memory.connection.reset();
        memory.reviews.clear();
    }
    return to_json(item);
}

}  // namespace

// Any other shape gives no id, which classify treats as unconfirmed. Additional members in the
// answer are ignored.
std::optional<std::string> acknowledged_meeting_id(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto meeting = answer.find("meeting");
    if (meeting == answer.end() || !meeting->is_object()) return std::nullopt;
    auto id = meeting->find("id");
    if (id == meeting->end() || !id->is_string() || !is_uuid(id->get<std::string>())) return std::nullopt;
    return id->get<std::string>();
}

// Loads a row and splits its snapshot into destination, packet and packet text. A snapshot that
// does not parse strictly makes the whole row an error, so it cannot reach send_item.
expected<QueueItem, std::string> queue_item(database::Pool& pool, const std::string& id) {
    auto row = repo::queue_row(pool, id);
    if (!row) return Fail(db_error(row.error()));
    if (!*row) return Fail("Publication not found.");
    auto snapshot = parse_snapshot((*row)->snapshot);
    if (!snapshot) return Fail("Stored publication is invalid; it will not be sent.");
    auto& r = **row;
    return QueueItem{std::move(r.id),
                     std::move(r.status),
                     std::move(r.delivery_state),
                     std::move(snapshot->destination),
                     std::move(snapshot->packet),
                     std::move(snapshot->packet_text),
                     std::move(r.created_at),
                     std::move(r.last_error),
                     std::move(r.remote_meeting_id)};
}

// Checks run from connection to preview, destination, approval, expiry and limits, and nothing is
// written until all have passed. A failure after store_review leaves the row in the queue, where
// retry can pick it up under the same id.
expected<Json, std::string> publish(CrmConnectorState& state, database::Pool& pool, const std::string& review_id,
                                    bool review_accepted, bool send_now) {
    CrmConnectorState::Guard guard(state);
    auto& memory = guard.memory();
    auto sender = live_sender(memory, state, pool);
    if (!sender) return Fail(sender.error());
    const auto& [connection, source] = *sender;
    auto found = memory.reviews.find(review_id);
    if (found == memory.reviews.end()) return Fail("Preview is unavailable. Prepare and review again.");
    const Review review = found->second;
    if (!(destination(connection.info(), source) == review.destination))
        return Fail("Destination changed. Prepare and review again.");
    if (!review_accepted) return Fail("Explicit review approval is required.");
    auto expires = parsed_time(review.expires_at);
    if (!expires) return Fail(expires.error());
    if (!(*expires > state.now())) return Fail("Preview expired. Prepare and review again.");
    // The returned text goes into the snapshot as it is, so the stored packet is byte for byte the
    // one just measured.
    auto packet_text = validated_packet_text(review.packet);
    if (!packet_text) return Fail(packet_text.error());
    std::string snapshot;
    try {
        snapshot = snapshot_text(review.destination, *packet_text);
    } catch (const std::exception&) {
        return Fail("Cannot serialize publication.");
    }
    auto item = store_review(state, pool, review, snapshot);
    if (!item) return Fail(item.error());
    // Without send_now the row simply stays queued; no code here sends it later by itself.
    if (send_now) {
        auto sent = send_item(state, pool, *item, connection, source);
        if (!sent) return Fail(sent.error());
        item = std::move(sent);
    }
    return finish(memory, *item);
}

// Works from the stored row alone, so it needs no open preview and still works after the preview
// has expired. The approval flag is tested before the state is guarded or the database touched.
expected<Json, std::string> retry(CrmConnectorState& state, database::Pool& pool, const std::string& queue_id,
                                  bool review_accepted) {
    if (!review_accepted) return Fail("Review the queued snapshot and destination before retrying.");
    CrmConnectorState::Guard guard(state);
    auto& memory = guard.memory();
    auto sender = live_sender(memory, state, pool);
    if (!sender) return Fail(sender.error());
    const auto& [connection, source] = *sender;
    auto item = queue_item(pool, queue_id);
    if (!item) return Fail(item.error());
    auto sent = send_item(state, pool, *item, connection, source);
    if (!sent) return Fail(sent.error());
    return finish(memory, *sent);
}

// Returns the short list form, without summaries or transcripts. The first row that cannot be
// loaded ends the listing with its error.
expected<Json, std::string> list_queue(database::Pool& pool) {
    auto ids = repo::newest_ids(pool, QUEUE_LIST_LIMIT);
    if (!ids) return Fail(db_error(ids.error()));
    Json out = Json::array();
    for (const auto& id : *ids) {
        auto item = queue_item(pool, id);
        if (!item) return Fail(item.error());
        out.push_back(summary_json(*item));
    }
    return out;
}

expected<Json, std::string> get_queue_item(database::Pool& pool, const std::string& queue_id) {
    auto item = queue_item(pool, queue_id);
    if (!item) return Fail(item.error());
    return to_json(*item);
}

expected<Json, std::string> remove_local_copy(CrmConnectorState& state, database::Pool& pool,
                                              const std::string& queue_id, bool confirmed) {
    CrmConnectorState::Guard guard(state);
    if (!confirmed)
        return Fail(
            "Confirm removal of this local copy. The original meeting and any CRM publication are unaffected.");
    if (!is_uuid(queue_id)) return Fail("Invalid local publication ID.");
    auto deleted = repo::remove_local_copy(pool, queue_id);
    if (!deleted) return Fail(db_error(deleted.error()));
    // The preview shares the row's id. Dropping it too keeps a later publish from queueing the
    // removed copy again from memory.
    guard.memory().reviews.erase(queue_id);
    Json result = Json::object();
    // False when no row had this id, which is not treated as an error.
    result["removed"] = *deleted == 1;
    result["crmCopyUnaffected"] = true;
    return result;
}

}  // namespace qv::crm_connector
