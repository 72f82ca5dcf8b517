#pragma once
// The publication packet's rules and the preview command: the outgoing summary of a stored result,
// audio-relative milliseconds, the one set of packet limits, and `prepare_review`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crm_connector/state.hpp"
#include "database/pool.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::crm_connector {

inline constexpr std::size_t MAX_OPEN_REVIEWS = 20;
inline constexpr std::chrono::seconds REVIEW_LIFETIME{900};

// The outgoing text of a stored summary result, or why it cannot be shared.
expected<std::string, std::string> summary_text(std::string_view stored);
// Seconds from the start of the recording as whole milliseconds (halves away from zero).
expected<std::uint64_t, std::string> milliseconds(std::optional<double> seconds);
// Success, or the first limit the packet breaks.
expected<void, std::string> validate_packet(const ExportPacket& packet);
// The same checks; on success the packet's compact JSON text that they measured.
expected<std::string, std::string> validated_packet_text(const ExportPacket& packet);

struct ReviewRequest {
    std::string meeting_id;
    bool include_transcript = false;
    std::optional<std::vector<std::string>> selected_segment_ids;
    std::optional<std::string> summary_override;
    std::optional<std::string> record_id;
    bool ai_consent = false;
};
expected<Json, std::string> prepare_review(CrmConnectorState& state, database::Pool& pool,
                                           const ReviewRequest& request);

}  // namespace qv::crm_connector
