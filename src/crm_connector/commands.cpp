/*
 * Registers the connector's functions under their command names, each through a small adapter that
 * receives shared state and typed arguments. The state and arg entries after a handler stand in
 * the order of its parameters, so the two lists must change together. Acceptance, consent and
 * confirmation flags pass through unchanged: the adapters decide nothing, and a refusal has to
 * come from the function called.
 */
#include "crm_connector/commands.hpp"

#include "crm_connector/connector.hpp"
#include "crm_connector/packet.hpp"
#include "crm_connector/queue.hpp"
#include "database/app_state.hpp"
#include "shell/commands.hpp"

namespace qv::crm_connector {

void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using shell::state;
    using State = std::shared_ptr<CrmConnectorState>;
    using Db = std::shared_ptr<qv::state::AppState>;
    using Text = std::optional<std::string>;
    // The reference points into AppState; the handler's own Db copy keeps that object alive for
    // the length of the call.
    auto pool = [](const Db& db) -> database::Pool& { return db->db_manager.pool(); };

    t.add(
        "crm_connector_start_pairing", Exec::Task,
        [pool](Db db, State s, std::string base_url, std::string device_name) {
            return start_pairing(*s, pool(db), base_url, device_name);
        },
        state<qv::state::AppState>("state"), state<CrmConnectorState>("crm"), arg<std::string>("baseUrl"),
        arg<std::string>("deviceName"));
    // Takes no database: the pairing being polled lives in the connector's memory, where an
    // earlier successful start_pairing put it.
    t.add(
        "crm_connector_poll_pairing", Exec::Task,
        [](State s, std::string pairing_id) { return poll_pairing(*s, pairing_id); },
        state<CrmConnectorState>("crm"), arg<std::string>("pairingId"));
    t.add(
        "crm_connector_status", Exec::Task, [pool](Db db, State s) { return status(*s, pool(db)); },
        state<qv::state::AppState>("state"), state<CrmConnectorState>("crm"));
    t.add(
        "crm_connector_disconnect", Exec::Task,
        [](State s) -> expected<void, std::string> {
            // disconnect returns nothing and reports no failure, so the adapter supplies the empty
            // success value.
            disconnect(*s);
            return {};
        },
        state<CrmConnectorState>("crm"));
    t.add(
        "crm_connector_prepare_review", Exec::Task,
        [pool](Db db, State s, std::string meeting_id, bool include_transcript,
               std::optional<std::vector<std::string>> selected, Text summary_override, Text record_id,
               bool ai_consent) {
            // Filled by position. summary_override and record_id have the same type, so swapping
            // them would still compile and put each text in the other's place.
            ReviewRequest request{std::move(meeting_id), include_transcript, std::move(selected),
                                  std::move(summary_override), std::move(record_id), ai_consent};
            return prepare_review(*s, pool(db), request);
        },
        state<qv::state::AppState>("state"), state<CrmConnectorState>("crm"), arg<std::string>("meetingId"),
        arg<bool>("includeTranscript"), arg<std::optional<std::vector<std::string>>>("selectedSegmentIds"),
        arg<Text>("summaryOverride"), arg<Text>("recordId"), arg<bool>("aiConsent"));
    // Two bools stand side by side here: changing their order in only one of the lambda, the call
    // and the arg list would compile and trade acceptance for immediate sending.
    t.add(
        "crm_connector_publish", Exec::Task,
        [pool](Db db, State s, std::string review_id, bool accepted, bool send_now) {
            return publish(*s, pool(db), review_id, accepted, send_now);
        },
        state<qv::state::AppState>("state"), state<CrmConnectorState>("crm"), arg<std::string>("reviewId"),
        arg<bool>("reviewAccepted"), arg<bool>("sendNow"));
    t.add(
        "crm_connector_retry", Exec::Task,
        [pool](Db db, State s, std::string queue_id, bool accepted) {
            return retry(*s, pool(db), queue_id, accepted);
        },
        state<qv::state::AppState>("state"), state<CrmConnectorState>("crm"), arg<std::string>("queueId"),
        arg<bool>("reviewAccepted"));
    // This command and the next are given the pool alone, so they work without a connection and
    // leave the reviews in memory untouched.
    t.add(
        "crm_connector_list_queue", Exec::Task, [pool](Db db) { return list_queue(pool(db)); },
        state<qv::state::AppState>("state"));
    t.add(
        "crm_connector_get_queue_item", Exec::Task,
        [pool](Db db, std::string queue_id) { return get_queue_item(pool(db), queue_id); },
        state<qv::state::AppState>("state"), arg<std::string>("queueId"));
    t.add(
        "crm_connector_remove_local_copy", Exec::Task,
        [pool](Db db, State s, std::string queue_id, bool confirmed) {
            return remove_local_copy(*s, pool(db), queue_id, confirmed);
        },
        state<qv::state::AppState>("state"), state<CrmConnectorState>("crm"), arg<std::string>("queueId"),
        arg<bool>("confirmed"));
}

}  // namespace qv::crm_connector
