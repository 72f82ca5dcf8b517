/*
 * Builds the preview that a user approves before a meeting is published to the CRM. prepare_review
 * drives it: with the connector state guarded, it finds the live connection, has prepare_packet
 * read the meeting inside one database transaction, checks the result and keeps it in memory as a
 * Review. The id returned with that preview is what publish in queue.cpp later looks up. The
 * limits live in validated_packet_text, which publish and the delivery path run again, so a packet
 * is measured by the same rules at preview, on storing and before sending.
 */
#include "crm_connector/packet.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "crm_connector/connector.hpp"
#include "database/columns.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/crm_publication.hpp"
#include "database/sqlite.hpp"
#include "summary/processor/evidence.hpp"
#include "util/unicode.hpp"

namespace qv::crm_connector {
namespace {

namespace repo = database::repositories::crm_publication;

constexpr const char* LIMITS = "Review title, summary and meeting identity; the export exceeds supported limits or is empty.";
constexpr const char* BAD_SEGMENT = "A selected transcript segment has invalid identity, timing or text.";
// 24 hours in milliseconds, the latest end a segment may have. It equals the 86,400 second ceiling
// in milliseconds(), so a time accepted there cannot break this bound.
constexpr std::uint64_t DAY_MS = 86'400'000;
// Caps both the ids a user may select and the segments a packet may carry. The messages below
// spell out 5,000, so they must change with it.
constexpr std::size_t MAX_SEGMENTS = 5'000;

const std::vector<std::string> WARNINGS = {
    "Only this reviewed snapshot is shared, privately with the connected Talvoric user. No audio is uploaded.",
    "Approved queued content is stored in the local database. Reconnect after restarting and explicitly review "
    "before retrying; nothing is sent automatically."};

// Walks the tree depth first and appends each string it meets as one line. Numbers, booleans and
// nulls add nothing.
void visible_block_text(const Json& node, std::vector<std::string>& lines) {
    if (node.is_string()) {
        lines.push_back(node.get<std::string>());
    } else if (node.is_array()) {
        for (const auto& child : node) visible_block_text(child, lines);
    } else if (node.is_object()) {
        // The key order fixes the output order: a node with both "text" and "children" gives its
        // own text first, wherever the members stand in the JSON. Text under other keys is
        // dropped.
        for (const char* key : {"text", "content", "children", "blocks"})
            if (auto it = node.find(key); it != node.end()) visible_block_text(*it, lines);
    }
}

std::string joined(const std::vector<std::string>& lines, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

// The marker where the evidence appendix begins is the program's own; the published text never has it.
std::string without_evidence_marker(std::string text) {
    const std::string_view marker = summary::processor::EVIDENCE_APPENDIX_MARKER;
    // The search resumes at the place of the cut, so several markers are all removed. One newline
    // after the marker goes with it, so a marker on its own line leaves no empty line behind.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        std::size_t end = at + marker.size();
        if (end < text.size() && text[end] == '\n') ++end;
        text.erase(at, end - at);
    }
    return text;
}

// Tries the stored shapes in order: a bare string, a "markdown" string, a "summary_json" tree,
// then an object of named sections. A "markdown" member that is not a string falls through to the
// next shape. An unusable value gives an empty string, which summary_text reports as no visible
// content.
std::string pick_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object()) return {};
    if (auto it = value.find("markdown"); it != value.end() && it->is_string())
        return without_evidence_marker(it->get<std::string>());
    if (auto it = value.find("summary_json"); it != value.end()) {
        std::vector<std::string> lines;
        visible_block_text(*it, lines);
        return joined(lines, "\n");
    }
    // Holds pointers into value, which outlives this list, so sections are sorted without being
    // copied.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "_section_order" && it.key() != "MeetingName") members.emplace_back(it.key(), &*it);
    // Sections come out in byte order of their names, not in stored order: "Actions" precedes
    // "Topics", and uppercase names precede lowercase ones.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sections;
    for (const auto& [key, section] : members) {
        if (!section->is_object()) continue;
        auto blocks = section->find("blocks");
        if (blocks == section->end()) continue;
        std::vector<std::string> lines;
        visible_block_text(*blocks, lines);
        // The member name becomes a level two Markdown heading. A section whose blocks hold no
        // text still gets its heading.
        sections.push_back("## " + key + "\n" + joined(lines, "\n"));
    }
    return joined(sections, "\n\n");
}

// Gathers everything the packet needs but does not apply the packet limits; prepare_review calls
// validate_packet on the result. Any failed read ends the preparation, so no partly filled packet
// is returned.
expected<ExportPacket, std::string> prepare_packet(database::Pool& pool, const std::string& source_id,
                                                   const ReviewRequest& request) {
    if (request.meeting_id.empty() || request.meeting_id.size() > 200) return Fail("Invalid meeting ID.");
    auto conn = pool.acquire();
    if (!conn) return Fail(STORAGE_UNAVAILABLE);
    // One transaction covers all the reads, so title, summary, revision and transcript describe
    // the same state of the database even if another connection writes meanwhile.
    auto tx = database::Transaction::begin(conn->get(), database::Transaction::Mode::Deferred);
    if (!tx) return Fail(STORAGE_UNAVAILABLE);

    auto head = repo::meeting_head(conn->get(), request.meeting_id);
    if (!head) return Fail(db_error(head.error()));
    if (!*head) return Fail("Meeting not found.");

    std::string summary;
    // An override needs no stored summary and is taken word for word. Its blank and length checks
    // come later, in validate_packet.
    if (request.summary_override) {
        summary = *request.summary_override;
    } else {
        auto stored = repo::summary_result(conn->get(), request.meeting_id);
        if (!stored) return Fail(db_error(stored.error()));
        // Absence has two levels here, the outer optional and the one inside it. Both must hold a
        // value before the text can be read.
        if (!*stored || !**stored) return Fail("Generate or enter a summary before publication.");
        auto text = summary_text(***stored);
        if (!text) return Fail(text.error());
        summary = std::move(*text);
    }
    auto created = database::parse_instant((*head)->created_at);
    if (!created) return Fail(STORAGE_UNAVAILABLE);
    const std::string started_at = rfc3339(*created);

    // The number can go stale while the user reads the preview, so store_review compares it with
    // the ledger again before inserting.
    auto revision = repo::next_revision(conn->get(), source_id, request.meeting_id);
    if (!revision) return Fail(db_error(revision.error()));

    std::optional<std::vector<Segment>> segments;
    if (request.include_transcript) {
        std::optional<std::vector<std::string>> selection;
        if (request.selected_segment_ids) {
            // Repeated ids are dropped and the first occurrence keeps its place: a, b, a becomes
            // a, b. Without this the count comparison further down would refuse a valid selection.
            std::set<std::string> seen;
            selection.emplace();
            for (const auto& id : *request.selected_segment_ids)
                if (seen.insert(id).second) selection->push_back(id);
            // An empty selection is an error and does not mean the whole transcript; that is asked
            // for by leaving selected_segment_ids absent.
            if (selection->empty() || selection->size() > MAX_SEGMENTS)
                return Fail("Select between 1 and 5,000 segments, or disable transcript publication.");
        }
        // Asks for one line more than allowed. Getting 5,001 back proves the meeting is too long
        // without loading all of it, and exactly 5,000 still passes.
        auto lines = repo::visible_lines(conn->get(), request.meeting_id, selection, MAX_SEGMENTS + 1);
        if (!lines) return Fail(db_error(lines.error()));
        if (lines->size() > MAX_SEGMENTS)
            return Fail(
                "This meeting has more than 5,000 segments. Select a smaller reviewed subset; nothing was truncated.");
        // Set even when no line is found, so a requested but empty transcript stays distinct from
        // one that was not requested; the latter is left out of the JSON.
        segments.emplace();
        segments->reserve(lines->size());
        for (auto& line : *lines) {
            auto start = milliseconds(line.start);
            if (!start) return Fail(start.error());
            auto end = milliseconds(line.end);
            if (!end) return Fail(end.error());
            segments->push_back(Segment{std::move(line.id), *start, *end, std::move(line.text), std::move(line.speaker)});
        }
        // Fewer lines than unique ids means that some ids matched no visible line of this meeting.
        // The preview fails instead of silently leaving them out.
        if (selection && segments->size() != selection->size())
            return Fail("Some selected segments do not belong to this meeting or no longer exist. Review again.");
    }
    if (auto committed = tx->commit(); !committed) return Fail(db_error(committed.error()));

    ExportPacket packet;
    packet.source_id = source_id;
    packet.local_meeting_id = request.meeting_id;
    packet.revision = *revision;
    packet.title = (*head)->title;
    packet.started_at = started_at;
    packet.summary = std::move(summary);
    packet.segments = std::move(segments);
    packet.record_id = request.record_id;
    packet.ai_consent = request.ai_consent;
    return packet;
}

}  // namespace

// Turns a stored result into text that may leave the program, refusing invalid JSON, reasoning
// markers and blank text.
expected<std::string, std::string> summary_text(std::string_view stored) {
    auto value = json::parse_strict(stored);
    if (!value) return Fail("The saved summary has an unsupported format. Enter a reviewed outgoing summary.");
    std::string text = pick_text(*value);
    // The lowercase copy serves the search alone; the returned text keeps its case. Leaving out
    // the closing bracket catches "<THINK>" as well as a tag with attributes.
    const std::string lower = unicode::to_lower_unicode(text);
    if (lower.find("<think") != std::string::npos || lower.find("</think") != std::string::npos)
        return Fail("The summary contains reasoning markers. Edit or regenerate it before sharing.");
    if (is_blank(text)) return Fail("No visible summary content is available. Enter a reviewed summary.");
    return text;
}

expected<std::uint64_t, std::string> milliseconds(std::optional<double> seconds) {
    if (!seconds)
        return Fail(
            "Selected segments have no audio-relative timestamps. Publish a summary only, or select timed segments.");
    const double s = *seconds;
    // The range is checked before the cast because converting NaN, an infinity or a negative value
    // to an unsigned integer would be undefined or meaningless. Exactly 86,400 is accepted.
    if (!std::isfinite(s) || s < 0 || s > 86'400) return Fail("Invalid transcript timestamp.");
    // For example, 0.0625 seconds is 62.5 and becomes 63.
    return static_cast<std::uint64_t>(std::round(s * 1000.0));
}

expected<void, std::string> validate_packet(const ExportPacket& p) {
    auto text = validated_packet_text(p);
    if (!text) return Fail(text.error());
    return {};
}

// Checks the cheap scalar fields first, then the segments, and serialises last. Returning the
// measured text lets publish store the very bytes whose size was checked.
expected<std::string, std::string> validated_packet_text(const ExportPacket& p) {
    // Text limits count UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two: 150 of them fill a title. The meeting id is measured in bytes instead.
    const auto title_len = utf16_length(p.title);
    const auto summary_len = utf16_length(p.summary);
    if (p.version != 1 || p.revision < 1 || p.revision > 2'147'483'647 || !is_uuid(p.source_id) ||
        p.local_meeting_id.empty() || p.local_meeting_id.size() > 200 || is_blank(p.title) || title_len > 300 ||
        is_blank(p.summary) || summary_len > 100'000)
        return Fail(LIMITS);
    if (auto t = parsed_time(p.started_at); !t) return Fail(t.error());
    if (p.record_id && !is_uuid(*p.record_id)) return Fail("CRM record ID must be a UUID.");
    if (p.segments) {
        if (p.segments->size() > MAX_SEGMENTS) return Fail("Select fewer transcript segments; maximum 5,000.");
        // The views point into the packet's own segments, which stay unchanged during the loop.
        std::set<std::string_view> ids;
        // The total starts with the summary and adds segment texts, not title or speakers. A
        // summary of 100,000 units leaves room for 70 segments of 10,000; one more segment fails.
        std::size_t content = summary_len;
        for (const auto& s : *p.segments) {
            const auto id_len = utf16_length(s.id);
            const auto text_len = utf16_length(s.text);
            // A duplicate id fails the whole packet. A segment of zero length is allowed, and
            // start needs no bound of its own because it may not exceed end.
            if (!ids.insert(s.id).second || id_len == 0 || id_len > 120 || s.end_ms > DAY_MS ||
                s.end_ms < s.start_ms || is_blank(s.text) || text_len > 10'000 ||
                (s.speaker && utf16_length(*s.speaker) > 200))
                return Fail(BAD_SEGMENT);
            content += text_len;
        }
        if (content > 800'000) return Fail("Meeting content exceeds the publication limit. Select fewer segments.");
    }
    std::string text;
    try {
        text = json::dump(to_json(p));
    } catch (const std::exception&) {
        return Fail("Cannot serialize this publication.");
    }
    // This counts bytes of the finished JSON, so it can fail where the unit limits pass: 400,000
    // characters of three bytes each already need 1,200,000 bytes.
    if (text.size() > 1'000'000)
        return Fail("Publication exceeds 1 MB. Select fewer segments or shorten the reviewed summary.");
    return text;
}

expected<Json, std::string> prepare_review(CrmConnectorState& state, database::Pool& pool,
                                           const ReviewRequest& request) {
    CrmConnectorState::Guard guard(state);
    auto& memory = guard.memory();
    auto source = source_id(pool);
    if (!source) return Fail(source.error());
    auto live = active_connection(memory.connection, state.now());
    if (!live) return Fail(live.error());
    const Destination dest = destination((*live)->info(), *source);

    auto packet = prepare_packet(pool, *source, request);
    if (!packet) return Fail(packet.error());
    if (auto valid = validate_packet(*packet); !valid) return Fail(valid.error());

    const TimePoint now = state.now();
    // Expired previews leave before the limit is tested, so they take up no place. A preview
    // expiring exactly now counts as expired, as it does in publish, and one with an unreadable
    // expiry is dropped too.
    std::erase_if(memory.reviews, [&](const auto& entry) {
        auto expires = parsed_time(entry.second.expires_at);
        return !expires || !(*expires > now);
    });
    if (memory.reviews.size() >= MAX_OPEN_REVIEWS)
        return Fail("Too many open previews. Close and reconnect before preparing more.");

    // The destination is fixed here, and publish refuses the preview if the connection points
    // elsewhere by then. The lifetime of 900 seconds starts after the database work, so slow reads
    // do not shorten it.
    Review review{database::repositories::new_uuid_v4(), dest, std::move(*packet), WARNINGS,
                  rfc3339(now + REVIEW_LIFETIME)};
    // Must be built before the next line moves the review into the map.
    Json result = to_json(review);
    memory.reviews.emplace(review.review_id, std::move(review));
    return result;
}

}  // namespace qv::crm_connector
