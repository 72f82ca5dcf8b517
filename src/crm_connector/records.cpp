#include "crm_connector/records.hpp"

#include <initializer_list>
#include <limits>

namespace qv::crm_connector {
namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Only `allowed` keys; none of them may be unknown.
bool only_keys(const Json& object, std::initializer_list<const char*> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* key : allowed) known = known || it.key() == key;
        if (!known) return false;
    }
    return true;
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool required_text(const Json& object, const char* key, std::string& out) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// Missing or null is absent; another type than text is invalid.
bool optional_text_member(const Json& object, const char* key, std::optional<std::string>& out) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool unsigned_member(const Json& object, const char* key, std::uint64_t max, std::uint64_t& out) {
    const Json* v = member(object, key);
    if (!v || !v->is_number_integer()) return false;
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
    } else {
        const auto s = v->get<std::int64_t>();
        if (s < 0) return false;
        out = static_cast<std::uint64_t>(s);
    }
    return out <= max;
}

std::optional<Segment> segment_from_json(const Json& v) {
    if (!v.is_object() || !only_keys(v, {"id", "startMs", "endMs", "text", "speaker"})) return std::nullopt;
    Segment s;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (!required_text(v, "id", s.id) || !unsigned_member(v, "startMs", max, s.start_ms) ||
        !unsigned_member(v, "endMs", max, s.end_ms) || !required_text(v, "text", s.text) ||
        !optional_text_member(v, "speaker", s.speaker))
        return std::nullopt;
    return s;
}

std::optional<ExportPacket> packet_from_json(const Json& v) {
    if (!v.is_object() || !only_keys(v, {"version", "sourceId", "localMeetingId", "revision", "title", "startedAt",
                                          "summary", "segments", "recordId", "aiConsent"}))
        return std::nullopt;
    ExportPacket p;
    std::uint64_t version = 0;
    if (!unsigned_member(v, "version", std::numeric_limits<std::uint32_t>::max(), version)) return std::nullopt;
    p.version = static_cast<std::uint32_t>(version);
    const Json* revision = member(v, "revision");
    if (!revision || !revision->is_number_integer()) return std::nullopt;
    if (revision->is_number_unsigned() &&
        revision->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    p.revision = revision->get<std::int64_t>();
    if (!required_text(v, "sourceId", p.source_id) || !required_text(v, "localMeetingId", p.local_meeting_id) ||
        !required_text(v, "title", p.title) || !required_text(v, "startedAt", p.started_at) ||
        !required_text(v, "summary", p.summary) || !optional_text_member(v, "recordId", p.record_id))
        return std::nullopt;
    const Json* consent = member(v, "aiConsent");
    if (!consent || !consent->is_boolean()) return std::nullopt;
    p.ai_consent = consent->get<bool>();
    if (const Json* segments = member(v, "segments"); segments && !segments->is_null()) {
        if (!segments->is_array()) return std::nullopt;
        p.segments.emplace();
        for (const auto& s : *segments) {
            auto read = segment_from_json(s);
            if (!read) return std::nullopt;
            p.segments->push_back(std::move(*read));
        }
    }
    return p;
}

}  // namespace

Json to_json(const Destination& d) {
    Json j = Json::object();
    j["baseUrl"] = d.base_url;
    j["workspaceId"] = d.workspace_id;
    j["userId"] = d.user_id;
    j["sourceId"] = d.source_id;
    return j;
}

Json to_json(const ConnectionInfo& c) {
    Json j = Json::object();
    j["baseUrl"] = c.base_url;
    j["workspaceId"] = c.workspace_id;
    j["userId"] = c.user_id;
    j["expiresAt"] = c.expires_at;
    return j;
}

Json to_json(const Segment& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["startMs"] = s.start_ms;
    j["endMs"] = s.end_ms;
    j["text"] = s.text;
    if (s.speaker) j["speaker"] = *s.speaker;
    return j;
}

Json to_json(const ExportPacket& p) {
    Json j = Json::object();
    j["version"] = p.version;
    j["sourceId"] = p.source_id;
    j["localMeetingId"] = p.local_meeting_id;
    j["revision"] = p.revision;
    j["title"] = p.title;
    j["startedAt"] = p.started_at;
    j["summary"] = p.summary;
    if (p.segments) {
        Json segments = Json::array();
        for (const auto& s : *p.segments) segments.push_back(to_json(s));
        j["segments"] = std::move(segments);
    }
    if (p.record_id) j["recordId"] = *p.record_id;
    j["aiConsent"] = p.ai_consent;
    return j;
}

Json to_json(const Review& r) {
    Json j = Json::object();
    j["reviewId"] = r.review_id;
    j["destination"] = to_json(r.destination);
    j["packet"] = to_json(r.packet);
    j["warnings"] = r.warnings;
    j["expiresAt"] = r.expires_at;
    return j;
}

Json to_json(const QueueItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["status"] = item.status;
    j["deliveryState"] = item.delivery_state;
    j["destination"] = to_json(item.destination);
    j["packet"] = to_json(item.packet);
    j["createdAt"] = item.created_at;
    j["error"] = optional_text(item.error);
    j["remoteMeetingId"] = optional_text(item.remote_meeting_id);
    return j;
}

Json summary_json(const QueueItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["status"] = item.status;
    j["deliveryState"] = item.delivery_state;
    j["destination"] = to_json(item.destination);
    j["title"] = item.packet.title;
    j["localMeetingId"] = item.packet.local_meeting_id;
    j["revision"] = item.packet.revision;
    j["createdAt"] = item.created_at;
    j["error"] = optional_text(item.error);
    j["remoteMeetingId"] = optional_text(item.remote_meeting_id);
    return j;
}

namespace {
const std::string SNAPSHOT_HEAD = "{\"destination\":";
const std::string PACKET_KEY = ",\"packet\":";
}  // namespace

std::string snapshot_text(const Destination& d, std::string_view packet_text) {
    std::string out = SNAPSHOT_HEAD + json::dump(to_json(d)) + PACKET_KEY;
    out.append(packet_text);
    out += '}';
    return out;
}

std::optional<Destination> destination_from_json(const Json& v) {
    if (!v.is_object() || !only_keys(v, {"baseUrl", "workspaceId", "userId", "sourceId"})) return std::nullopt;
    Destination d;
    if (!required_text(v, "baseUrl", d.base_url) || !required_text(v, "workspaceId", d.workspace_id) ||
        !required_text(v, "userId", d.user_id) || !required_text(v, "sourceId", d.source_id))
        return std::nullopt;
    return d;
}

std::optional<Snapshot> parse_snapshot(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value || !value->is_object() || !only_keys(*value, {"destination", "packet"})) return std::nullopt;
    const Json* d = member(*value, "destination");
    const Json* p = member(*value, "packet");
    if (!d || !p) return std::nullopt;
    auto destination = destination_from_json(*d);
    auto packet = packet_from_json(*p);
    if (!destination || !packet) return std::nullopt;
    // The packet's own bytes as stored. This program writes the snapshot so that they equal the
    // packet's compact form; a text written otherwise has its packet cut out and read once more.
    std::string packet_text = json::dump(*p);
    const std::string head = SNAPSHOT_HEAD + json::dump(*d) + PACKET_KEY;
    if (text.size() > head.size() && text.substr(0, head.size()) == head && text.back() == '}') {
        std::string_view inner = text.substr(head.size(), text.size() - head.size() - 1);
        if (inner != packet_text) {
            auto reread = json::parse_strict(inner);
            if (reread && *reread == *p) packet_text = std::string(inner);
        }
    }
    return Snapshot{std::move(*destination), std::move(*packet), std::move(packet_text)};
}

}  // namespace qv::crm_connector
