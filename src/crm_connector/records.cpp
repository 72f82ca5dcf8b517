/*
 * Converts the connector's records to and from JSON and defines the text form in which a queue row
 * stores its snapshot. Writing goes through the field tables in records.hpp; reading is strict and
 * gives no value on any mismatch. snapshot_text and parse_snapshot are a pair: the first embeds
 * the packet's text unchanged, and the second recovers those bytes so that a delivery sends what
 * was approved.
 */
#include "crm_connector/records.hpp"

#include <initializer_list>

namespace qv::crm_connector {
namespace {

// Only `allowed` keys; none of them may be unknown.
bool only_keys(const Json& object, std::initializer_list<const char*> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* key : allowed) known = known || it.key() == key;
        if (!known) return false;
    }
    return true;
}

// Returns null if the key is absent. The pointer refers into object and is valid only while that
// object lives unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Drops the reason for a failed read; callers learn only that the value did not fit.
template <class T>
std::optional<T> read_strict(const Json& v) {
    auto r = json::read_as<T>(v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

Json to_json(const Destination& d) { return fields::to_json(d); }
Json to_json(const ConnectionInfo& c) { return fields::to_json(c); }
Json to_json(const Segment& s) { return fields::to_json(s); }
Json to_json(const ExportPacket& p) { return fields::to_json(p); }
Json to_json(const Review& r) { return fields::to_json(r); }
Json to_json(const QueueItem& item) { return fields::to_json(item); }

// Filled by position, so the order must follow the members of QueueListEntry. Swapping two strings
// would still compile.
QueueListEntry QueueListEntry::of(const QueueItem& item) {
    return {item.id,
            item.status,
            item.delivery_state,
            item.destination,
            item.packet.title,
            item.packet.local_meeting_id,
            item.packet.revision,
            item.created_at,
            item.error,
            item.remote_meeting_id};
}

Json summary_json(const QueueItem& item) { return fields::to_json(QueueListEntry::of(item)); }

namespace {
// Shared by writer and parser. Changing either piece would stop older rows from matching the
// prefix test in parse_snapshot.
const std::string SNAPSHOT_HEAD = "{\"destination\":";
const std::string PACKET_KEY = ",\"packet\":";
}  // namespace

// Joins text instead of building a JSON object, so the packet is not serialised again. packet_text
// must already be one complete JSON value.
std::string snapshot_text(const Destination& d, std::string_view packet_text) {
    std::string out = SNAPSHOT_HEAD + json::dump(to_json(d)) + PACKET_KEY;
    out.append(packet_text);
    out += '}';
    return out;
}

std::optional<Destination> destination_from_json(const Json& v) { return read_strict<Destination>(v); }

std::optional<Snapshot> parse_snapshot(std::string_view text) {
    auto value = json::parse_strict(text);
    // Rejects additional members; the null test below catches missing ones.
    if (!value || !value->is_object() || !only_keys(*value, {"destination", "packet"})) return std::nullopt;
    const Json* d = member(*value, "destination");
    const Json* p = member(*value, "packet");
    if (!d || !p) return std::nullopt;
    auto destination = destination_from_json(*d);
    auto packet = read_strict<ExportPacket>(*p);
    if (!destination || !packet) return std::nullopt;
    // The packet's own bytes as stored. This program writes the snapshot so that they equal the
    // packet's compact form; a text written otherwise has its packet cut out and read once more.
    std::string packet_text = json::dump(*p);
    // Rebuilds the prefix from the destination as stored. It matches only if the text was written
    // compactly, with the destination first.
    const std::string head = SNAPSHOT_HEAD + json::dump(*d) + PACKET_KEY;
    if (text.size() > head.size() && text.substr(0, head.size()) == head && text.back() == '}') {
        // Cuts off the prefix and the final closing brace, leaving the packet's text.
        std::string_view inner = text.substr(head.size(), text.size() - head.size() - 1);
        if (inner != packet_text) {
            auto reread = json::parse_strict(inner);
            // The cut text replaces the compact form only if it parses to the same value, so
            // packet_text always agrees with the packet that was checked.
            if (reread && *reread == *p) packet_text = std::string(inner);
        }
    }
    return Snapshot{std::move(*destination), std::move(*packet), std::move(packet_text)};
}

}  // namespace qv::crm_connector

