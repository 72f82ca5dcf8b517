// The connector's pure rules: the server origin of a typed address, timestamps with offsets, UUID
// forms, the outgoing summary of each stored result shape, audio-relative milliseconds and the
// packet limits.
#include <gtest/gtest.h>

#include "crm_connector/connector.hpp"
#include "crm_connector/packet.hpp"
#include "crm_connector/queue.hpp"
#include "crm_connector/records.hpp"

namespace {

using namespace qv::crm_connector;

const std::string ORIGIN_ONLY = "Use the HTTPS Talvoric origin only, without credentials, path or query.";
const std::string ENTER_VALID = "Enter a valid HTTPS Talvoric address.";
// Several separate checks share this text, so a mismatch is traced by the case name and not by the
// message.
const std::string LIMITS =
    "Review title, summary and meeting identity; the export exceeds supported limits or is empty.";
const std::string BAD_SEGMENT = "A selected transcript segment has invalid identity, timing or text.";

// The fill constructor of std::string repeats a single char, while the character repeated below
// takes four bytes. A count of zero gives an empty string.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SafeOrigin, KeepsOnlyTheAsciiOriginAndRefusesAnythingMore) {
    struct Case {
        std::string address, want;
    };
    // An accepted address comes back normalised: the host in lower case, the default port 443
    // dropped, another port kept, a non-ASCII host in its xn-- form and an IPv6 host still in
    // brackets. One trailing slash counts as no path, but a second slash is a path. A bare "?" is
    // refused even though the query after it is empty.
    const std::vector<Case> cases = {
        {"https://crm.example.com", "https://crm.example.com"},
        {"https://crm.example.com/", "https://crm.example.com"},
        {"https://CRM.Example.com:443/", "https://crm.example.com"},
        {"https://crm.example.com:8443", "https://crm.example.com:8443"},
        {"https://bücher.example", "https://xn--bcher-kva.example"},
        {"https://[::1]:9443/", "https://[::1]:9443"},
        {"http://crm.example.com", ORIGIN_ONLY},
        {"https://ana@crm.example.com", ORIGIN_ONLY},
        {"https://ana:pw@crm.example.com", ORIGIN_ONLY},
        {"https://crm.example.com/app", ORIGIN_ONLY},
        {"https://crm.example.com//", ORIGIN_ONLY},
        {"https://crm.example.com/?x=1", ORIGIN_ONLY},
        {"https://crm.example.com/#top", ORIGIN_ONLY},
        {"https://crm.example.com?", ORIGIN_ONLY},
        {"crm.example.com", ENTER_VALID},
        {"https://", ENTER_VALID},
        {"", ENTER_VALID},
    };
    for (const auto& c : cases) {
        auto got = safe_origin(c.address);
        // Value and error are both strings, so one column serves both outcomes, and an unexpected
        // refusal prints its message in place of the origin.
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.address;
    }
}

TEST(ParsedTime, NeedsAnOffsetAndComparesInstants) {
    auto z = parsed_time("2026-12-16T10:00:00Z");
    // 12:00:00.500 at +02:00 is 10:00:00.500 in UTC, so it lies 500 ms after z although the clock
    // readings are two hours apart.
    auto plus = parsed_time("2026-12-16T12:00:00.500+02:00");
    ASSERT_TRUE(z && plus);
    EXPECT_EQ(*plus - *z, std::chrono::milliseconds(500));
    // The first entry lacks just the offset; a time without one names no single instant, so it is
    // refused rather than read as local time or UTC.
    for (const char* bad : {"2026-12-16T10:00:00", "2026-12-16 10:00:00", "yesterday", "2026-12-16", ""})
        EXPECT_EQ(parsed_time(bad).error(), INVALID_TIMESTAMP) << bad;
    // Output is in UTC with "+00:00" and not "Z". The fraction appears for 500 ms and is left out
    // when it is zero, so the text need not equal the one that was parsed.
    EXPECT_EQ(rfc3339(*z), "2026-12-16T10:00:00+00:00");
    EXPECT_EQ(rfc3339(*plus), "2026-12-16T10:00:00.500+00:00");
}

TEST(Uuid, ReadsTheFourStandardFormsInEitherCase) {
    // The forms are hyphenated, 32 bare digits, in braces and with the urn:uuid: prefix.
    // Upper-case digits are accepted too.
    for (const char* good : {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "7D444840-9DC0-11D1-B245-5FFDCE74FAD2",
                             "7d4448409dc011d1b2455ffdce74fad2", "{7d444840-9dc0-11d1-b245-5ffdce74fad2}",
                             "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2"})
        EXPECT_TRUE(is_uuid(good)) << good;
    // These miss by one detail each: a digit short, an underscore for a hyphen, an unclosed brace,
    // a "g" among the digits. The last shows that the prefix, unlike the digits, must be in lower
    // case.
    for (const char* bad : {"", "x", "7d444840-9dc0-11d1-b245-5ffdce74fad", "7d444840-9dc0-11d1-b245_5ffdce74fad2",
                            "{7d444840-9dc0-11d1-b245-5ffdce74fad2", "7d444840-9dc0-11d1-b245-5ffdce74fadg",
                            "URN:UUID:7d444840-9dc0-11d1-b245-5ffdce74fad2"})
        EXPECT_FALSE(is_uuid(bad)) << bad;
}

TEST(SummaryText, PicksTheVisibleTextOfEachStoredShape) {
    struct Case {
        std::string stored, want;
    };
    const std::string MARKERS = "The summary contains reasoning markers. Edit or regenerate it before sharing.";
    const std::string BLANK = "No visible summary content is available. Enter a reviewed summary.";
    // A markdown value that isn't a string is passed over for summary_json, whose lines are joined
    // with newlines; "other" is dropped because it isn't a text field. Nested blocks give the
    // parent before its children. Sections come out as A then B although _section_order says B
    // then A, and the plain strings MeetingName and C are left out. A think tag is refused in
    // either case, even when opening or closing stands alone. A duplicate key makes the whole text
    // unsupported, so neither value is picked silently.
    const std::vector<Case> cases = {
        {R"({"markdown":"# Notes\nAll good"})", "# Notes\nAll good"},
        {R"("plain words")", "plain words"},
        {R"({"markdown":7,"summary_json":["first",{"text":"second","other":"hidden"}]})", "first\nsecond"},
        {R"({"summary_json":{"blocks":[{"content":"a","children":[{"text":"b"}]}]}})", "a\nb"},
        {R"({"B":{"blocks":["b line"]},"A":{"blocks":[{"text":"a line"}]},"_section_order":["B","A"],"MeetingName":"M","C":"skip"})",
         "## A\na line\n\n## B\nb line"},
        {R"({"markdown":"Before <THINK>hidden</think> after"})", MARKERS},
        {R"({"markdown":"<thinking>"})", MARKERS},
        {R"({"markdown":"closing </Think> only"})", MARKERS},
        {R"({"markdown":"  \n\t"})", BLANK},
        {"null", BLANK},
        {"[1,2]", BLANK},
        {"not json", "The saved summary has an unsupported format. Enter a reviewed outgoing summary."},
        {R"({"markdown":"a","markdown":"b"})", "The saved summary has an unsupported format. Enter a reviewed outgoing summary."},
    };
    for (const auto& c : cases) {
        auto got = summary_text(c.stored);
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.stored;
    }
}

TEST(Milliseconds, RoundsHalvesAwayFromZeroWithinOneDay) {
    // 12.0625 seconds is exact in binary, so this is a true half: 12062.5 ms becomes 12063, where
    // rounding halves to even would give 12062.
    EXPECT_EQ(*milliseconds(12.0625), 12063u);
    EXPECT_EQ(*milliseconds(-0.0), 0u);
    EXPECT_EQ(*milliseconds(0.0004), 0u);
    // The upper bound is inclusive: a full day passes, and one millisecond more is refused below.
    EXPECT_EQ(*milliseconds(86'400.0), 86'400'000u);
    EXPECT_EQ(milliseconds(86'400.001).error(), "Invalid transcript timestamp.");
    EXPECT_EQ(milliseconds(-0.5).error(), "Invalid transcript timestamp.");
    // NaN compares false with both bounds, so a check written as "below zero or above the limit"
    // would let it through.
    EXPECT_EQ(milliseconds(std::numeric_limits<double>::quiet_NaN()).error(), "Invalid transcript timestamp.");
    // A missing time has its own text, because the user can act on it by choosing other segments
    // or publishing the summary alone.
    EXPECT_EQ(milliseconds(std::nullopt).error(),
              "Selected segments have no audio-relative timestamps. Publish a summary only, or select timed "
              "segments.");
}

// The baseline must stay valid in itself: the cases below alter it in one respect, so a refusal
// can be put down to that change. Segments and record id stay unset, which makes their absence
// part of the accepted form.
ExportPacket good_packet() {
    ExportPacket p;
    p.source_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    p.local_meeting_id = "meeting-1";
    p.revision = 1;
    p.title = "Weekly sync";
    p.started_at = "2026-12-01T09:30:00+00:00";
    p.summary = "All good";
    return p;
}

TEST(ValidatePacket, RefusesEachBrokenLimitWithItsText) {
    struct Case {
        std::string name;
        std::function<void(ExportPacket&)> change;
        std::string want;  // empty: accepted
    };
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // Title length isn't counted in bytes or characters but in UTF-16 units: 150 astral characters
    // make 300 units and pass, 300 make 600 and fail. The blank title holds an ideographic space,
    // so blankness covers more than ASCII white space. An engaged but empty segment list is
    // accepted, while an engaged but empty record id is refused.
    const std::vector<Case> cases = {
        {"as built", [](ExportPacket&) {}, ""},
        {"revision 0", [](ExportPacket& p) { p.revision = 0; }, LIMITS},
        {"revision 2^31", [](ExportPacket& p) { p.revision = 2'147'483'648; }, LIMITS},
        {"revision 2^31-1", [](ExportPacket& p) { p.revision = 2'147'483'647; }, ""},
        {"version 2", [](ExportPacket& p) { p.version = 2; }, LIMITS},
        {"source not a UUID", [](ExportPacket& p) { p.source_id = "installation"; }, LIMITS},
        {"meeting id of 201 bytes", [](ExportPacket& p) { p.local_meeting_id = std::string(201, 'm'); }, LIMITS},
        {"blank title", [](ExportPacket& p) { p.title = " \xE3\x80\x80 "; }, LIMITS},
        {"title of 150 astral characters", [&](ExportPacket& p) { p.title = repeat(astral, 150); }, ""},
        {"title of 300 astral characters", [&](ExportPacket& p) { p.title = repeat(astral, 300); }, LIMITS},
        {"white-space summary", [](ExportPacket& p) { p.summary = "\n\t "; }, LIMITS},
        {"start without offset", [](ExportPacket& p) { p.started_at = "2026-12-01 09:30:00"; }, INVALID_TIMESTAMP},
        {"empty record id", [](ExportPacket& p) { p.record_id = ""; }, "CRM record ID must be a UUID."},
        {"record id in braces", [](ExportPacket& p) { p.record_id = "{7d444840-9dc0-11d1-b245-5ffdce74fad2}"; }, ""},
        {"empty segments", [](ExportPacket& p) { p.segments.emplace(); }, ""},
        {"5001 segments",
         [](ExportPacket& p) {
             // The optional needs a vector in it before the loop can push through it.
             p.segments.emplace();
             // This is one more than the maximum. The ids differ, so the repeated-id check can't
             // be what refuses the packet.
             for (int i = 0; i < 5001; ++i) p.segments->push_back({"s" + std::to_string(i), 0, 1, "x", {}});
         },
         "Select fewer transcript segments; maximum 5,000."},
        {"repeated segment id",
         [](ExportPacket& p) { p.segments = std::vector<Segment>{{"a", 0, 1, "x", {}}, {"a", 1, 2, "y", {}}}; },
         BAD_SEGMENT},
        {"end before start", [](ExportPacket& p) { p.segments = std::vector<Segment>{{"a", 5, 4, "x", {}}}; }, BAD_SEGMENT},
        {"end past a day",
         [](ExportPacket& p) { p.segments = std::vector<Segment>{{"a", 0, 86'400'001, "x", {}}}; }, BAD_SEGMENT},
        {"blank text", [](ExportPacket& p) { p.segments = std::vector<Segment>{{"a", 0, 1, "  ", {}}}; }, BAD_SEGMENT},
        {"speaker of 201 units",
         [](ExportPacket& p) { p.segments = std::vector<Segment>{{"a", 0, 1, "x", std::string(201, 's')}}; },
         BAD_SEGMENT},
        {"content over 800,000 units",
         [](ExportPacket& p) {
             // The summary gives 100,000 units and the 71 texts 710,000, together 810,000. With 70
             // segments the sum would be exactly 800,000 and not over the limit.
             p.summary = std::string(100'000, 's');
             p.segments.emplace();
             for (int i = 0; i < 71; ++i) p.segments->push_back({"s" + std::to_string(i), 0, 1, std::string(10'000, 't'), {}});
         },
         "Meeting content exceeds the publication limit. Select fewer segments."},
        {"over 1 MB of JSON",
         [](ExportPacket& p) {
             // 5,000 short texts whose escapes swell the compact JSON past 1,000,000 bytes.
             p.segments.emplace();
             for (int i = 0; i < 5000; ++i)
                 p.segments->push_back({"s" + std::to_string(i), 0, 1, std::string(40, '\x01'), {}});
         },
         "Publication exceeds 1 MB. Select fewer segments or shorten the reviewed summary."},
    };
    for (const auto& c : cases) {
        // A fresh packet for each case keeps one change from leaking into the next.
        ExportPacket p = good_packet();
        c.change(p);
        auto got = validate_packet(p);
        EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.name;
    }
}

TEST(Acknowledgement, NeedsAMeetingObjectWithAUuidText) {
    using qv::Json;
    // The id is returned as the server wrote it, with its upper-case letters kept.
    EXPECT_EQ(acknowledged_meeting_id(Json::parse(R"({"meeting":{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301"}})")),
              "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    // An id that is a valid UUID doesn't help when it stands outside a "meeting" object, as in the
    // third and fourth replies.
    for (const char* no : {R"({"meeting":{"id":5}})", R"({"meeting":{"id":"m-1"}})", R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})",
                           R"({"meeting":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})", "[]"})
        EXPECT_FALSE(acknowledged_meeting_id(Json::parse(no))) << no;
}

// The stored snapshot is read back into the records it was written from, and refused as a whole
// when any member breaks the strict form.
TEST(Snapshot, ReadsBackWhatItWroteAndRefusesEveryLooseForm) {
    // Ids such as "s1" and "r9" aren't UUIDs, so validate_packet would refuse this packet. Reading
    // a snapshot checks its form and types, not those limits.
    const Destination d{"https://crm.example", "w1", "u1", "s1"};
    ExportPacket full;
    full.source_id = "s1";
    full.local_meeting_id = "m1";
    full.revision = 3;
    full.title = "Weekly";
    full.started_at = "2026-01-02T03:04:05+00:00";
    full.summary = "Notes";
    full.segments =
        std::vector<Segment>{{"l1", 0, 1500, "Hello", "Ann"}, {"l2", 1500, 3000, "Hi", std::nullopt}};
    full.record_id = "r9";
    full.ai_consent = true;
    // The copy drops two optional members, so the round trip covers them both present and absent.
    ExportPacket bare = full;
    bare.segments.reset();
    bare.record_id.reset();
    for (const auto& p : {full, bare}) {
        const std::string packet_text = qv::json::dump(to_json(p));
        auto back = parse_snapshot(snapshot_text(d, packet_text));
        ASSERT_TRUE(back) << packet_text;
        EXPECT_EQ(back->destination, d);
        // Comparing the written JSON covers the members to_json emits without listing them here.
        EXPECT_EQ(qv::json::dump(to_json(back->packet)), packet_text);
        EXPECT_EQ(back->packet_text, packet_text);
    }
    // An absent speaker is left out of the object, not written as null.
    EXPECT_EQ(qv::json::dump(to_json(full.segments->at(1))),
              R"({"id":"l2","startMs":1500,"endMs":3000,"text":"Hi"})");

    const std::string packet = qv::json::dump(to_json(full));
    // Changes the first match in an otherwise valid snapshot, so the refusal comes from that edit.
    // A pattern that no longer occurs is reported here by name before replace throws on npos.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = snapshot_text(d, packet);
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Several values would turn into plausible ones under a loose conversion: 4294967296 is 2^32
    // and would wrap to 0 in 32 bits, 3.5 would truncate to revision 3, and 1 would pass for true.
    // Unknown members are refused at packet, segment and destination level, and a missing summary
    // isn't filled in.
    const std::vector<std::string> refused = {
        with(R"("aiConsent":true)", R"("aiConsent":1)"),
        with(R"("aiConsent":true)", R"("aiConsent":true,"extra":1)"),
        with(R"("version":1)", R"("version":4294967296)"),
        with(R"("revision":3)", R"("revision":3.5)"),
        with(R"("startMs":0)", R"("startMs":-1)"),
        with(R"("speaker":"Ann")", R"("speaker":7)"),
        with(R"(,"speaker":"Ann")", R"(,"speaker":"Ann","mood":"calm")"),
        with(R"("sourceId":"s1"})", R"("sourceId":"s1","x":0})"),
        with(R"("summary":"Notes",)", ""),
        with(R"("segments":[)", R"("segments":[[],)"),
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_snapshot(text)) << text;
    // Null is a permitted value for this optional member, in contrast to the wrong types refused
    // above.
    EXPECT_TRUE(parse_snapshot(with(R"("recordId":"r9")", R"("recordId":null)")));
}

}  // namespace
