#pragma once
// The CRM connector's records: where a publication goes, the connection it rides on, the packet the
// server's ingest endpoint receives, the preview the user approves and the queue row the UI sees.
// Each record declares the fields of its JSON form once (util/fields.hpp), in the order they are
// written; absent values are left out where the table says so and null elsewhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::crm_connector {

using TimePoint = timefmt::TimePoint;

// How the records that are read back are read: objects only, every required member present, no
// unknown member, right JSON types.
inline constexpr fields::ReadRules STRICT{"a record", false, false};

struct Destination {
    std::string base_url;
    std::string workspace_id;
    std::string user_id;
    std::string source_id;
    bool operator==(const Destination&) const = default;

    QV_FIELDS(Destination, field("baseUrl", &R::base_url), field("workspaceId", &R::workspace_id),
              field("userId", &R::user_id), field("sourceId", &R::source_id))
    static constexpr fields::ReadRules reading = STRICT;
};

// The public part of a connection, as the UI sees it.
struct ConnectionInfo {
    std::string base_url;
    std::string workspace_id;
    std::string user_id;
    std::string expires_at;

    QV_FIELDS(ConnectionInfo, field("baseUrl", &R::base_url), field("workspaceId", &R::workspace_id),
              field("userId", &R::user_id), field("expiresAt", &R::expires_at))
};

// Never serialised, never returned to the UI.
struct SecretConnection {
    std::string base_url;
    std::string workspace_id;
    std::string user_id;
    std::string expires_at;
    std::string access_token;
    ConnectionInfo info() const { return {base_url, workspace_id, user_id, expires_at}; }
};

struct PendingPairing {
    std::string pairing_id;
    std::string origin;
    std::string poll_secret;
    TimePoint expires_at;
};

struct Segment {
    std::string id;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string text;
    std::optional<std::string> speaker;

    QV_FIELDS(Segment, QV_FIELD(id), field("startMs", &R::start_ms), field("endMs", &R::end_ms),
              QV_FIELD(text), QV_FIELD(speaker).omit_absent())
    static constexpr fields::ReadRules reading = STRICT;
};

struct ExportPacket {
    std::uint32_t version = 1;
    std::string source_id;
    std::string local_meeting_id;
    std::int64_t revision = 0;
    std::string title;
    std::string started_at;
    std::string summary;
    std::optional<std::vector<Segment>> segments;
    std::optional<std::string> record_id;
    bool ai_consent = false;

    QV_FIELDS(ExportPacket, QV_FIELD(version), field("sourceId", &R::source_id),
              field("localMeetingId", &R::local_meeting_id), QV_FIELD(revision), QV_FIELD(title),
              field("startedAt", &R::started_at), QV_FIELD(summary), QV_FIELD(segments).omit_absent(),
              field("recordId", &R::record_id).omit_absent(), field("aiConsent", &R::ai_consent))
    static constexpr fields::ReadRules reading = STRICT;
};

struct Review {
    std::string review_id;
    Destination destination;
    ExportPacket packet;
    std::vector<std::string> warnings;
    std::string expires_at;

    QV_FIELDS(Review, field("reviewId", &R::review_id), QV_FIELD(destination), QV_FIELD(packet),
              QV_FIELD(warnings), field("expiresAt", &R::expires_at))
};

struct QueueItem {
    std::string id;
    std::string status;
    std::string delivery_state;
    Destination destination;
    ExportPacket packet;
    std::string packet_text;  // the packet exactly as stored, the body of a delivery
    std::string created_at;
    std::optional<std::string> error;
    std::optional<std::string> remote_meeting_id;

    // The JSON form; packet_text stays out of it.
    QV_FIELDS(QueueItem, QV_FIELD(id), QV_FIELD(status), field("deliveryState", &R::delivery_state),
              QV_FIELD(destination), QV_FIELD(packet), field("createdAt", &R::created_at), QV_FIELD(error),
              field("remoteMeetingId", &R::remote_meeting_id))
};

// A queue row as the queue list shows it: the packet's identity in place of the whole packet.
struct QueueListEntry {
    std::string id;
    std::string status;
    std::string delivery_state;
    Destination destination;
    std::string title;
    std::string local_meeting_id;
    std::int64_t revision = 0;
    std::string created_at;
    std::optional<std::string> error;
    std::optional<std::string> remote_meeting_id;

    static QueueListEntry of(const QueueItem& item);

    QV_FIELDS(QueueListEntry, QV_FIELD(id), QV_FIELD(status), field("deliveryState", &R::delivery_state),
              QV_FIELD(destination), QV_FIELD(title), field("localMeetingId", &R::local_meeting_id),
              QV_FIELD(revision), field("createdAt", &R::created_at), QV_FIELD(error),
              field("remoteMeetingId", &R::remote_meeting_id))
};

Json to_json(const Destination& d);
Json to_json(const ConnectionInfo& c);
Json to_json(const Segment& s);
Json to_json(const ExportPacket& p);
Json to_json(const Review& r);
Json to_json(const QueueItem& item);
Json summary_json(const QueueItem& item);  // the list form

// The stored snapshot of a destination and a packet given as its compact text.
std::string snapshot_text(const Destination& d, std::string_view packet_text);

// Strict readers: every required member present, no unknown or repeated member, right JSON types.
std::optional<Destination> destination_from_json(const Json& value);
struct Snapshot {
    Destination destination;
    ExportPacket packet;
    std::string packet_text;
};
std::optional<Snapshot> parse_snapshot(std::string_view text);

}  // namespace qv::crm_connector

