// Previews, the publication queue and deliveries to a fake Talvoric over HTTPS, and browsing and
// local removal of queued copies, all through the real dispatcher over a migrated database.
#include <gtest/gtest.h>

#include <regex>

#include "crm_fixture.hpp"

namespace {

using namespace qv::test;
using qv::Json;
namespace fakes = qv::fakes;
namespace shell = qv::shell;
namespace crm_connector = qv::crm_connector;

const std::string ACK = R"({"meeting":{"id":")" + REMOTE_ID + R"("}})";
const std::string OTHER_DESTINATION =
    "This publication belongs to another destination. Reconnect the original workspace and user; queued content is "
    "never retargeted.";
const std::string PREDATES =
    "This preview predates a removed local publication. Prepare and review a fresh revision.";

struct Publication : Crm {
    void SetUp() override {
        Crm::SetUp();
        pair();
        meeting("meeting-1");
    }
    std::string stored_packet(const std::string& id) {
        const std::string snapshot = rows("SELECT snapshot FROM crm_publication_queue WHERE id = '" + id + "'").at(0);
        const auto at = snapshot.find(",\"packet\":");
        return snapshot.substr(at + 10, snapshot.size() - at - 11);
    }
    std::string state_of(const std::string& id) {
        auto r = rows("SELECT status, delivery_state, COALESCE(last_error, '-'), COALESCE(remote_meeting_id, '-') "
                      "FROM crm_publication_queue WHERE id = '" + id + "'");
        return r.empty() ? "<no row>" : r[0];
    }
    std::size_t open_reviews() {
        crm_connector::CrmConnectorState::Guard guard(*crm);
        return guard.memory().reviews.size();
    }
};

TEST_F(Publication, PreviewCarriesTheVisibleEditedLinesInOrderWithTheWarnings) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) "
         "VALUES ('t-hidden', 'meeting-1', 'secret aside', '10:00:00', 1.0, 2.0, 'mic:S1'),"
         "('t-edited', 'meeting-1', 'helo wrld', '10:00:03', 12.0625, 14.5, 'mic:S1'),"
         "('t-over', 'meeting-1', 'Thanks all', '10:00:01', 3.0, 4.0, 'system:S1');"
         "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) VALUES "
         "('t-hidden', 'meeting-1', NULL, 1), ('t-edited', 'meeting-1', 'hello world', 0);"
         "INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker, original_speaker) VALUES "
         "('t-over', 'meeting-1', 'system:S2', 'system:S1');");
    auto r = review("meeting-1", {{"includeTranscript", true}});
    ASSERT_TRUE(r.ok) << r.text;
    const Json j = r.json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"reviewId", "destination", "packet", "warnings", "expiresAt"}));
    EXPECT_TRUE(std::regex_match(j["reviewId"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const std::string source = rows("SELECT source_id FROM crm_connector_identity").at(0);
    EXPECT_EQ(j["destination"],
              Json({{"baseUrl", fake.origin()}, {"workspaceId", WORKSPACE}, {"userId", "user-1"}, {"sourceId", source}}));
    EXPECT_EQ(j["warnings"],
              Json({"Only this reviewed snapshot is shared, privately with the connected Talvoric user. No audio is "
                    "uploaded.",
                    "Approved queued content is stored in the local database. Reconnect after restarting and "
                    "explicitly review before retrying; nothing is sent automatically."}));
    EXPECT_EQ(j["expiresAt"], stamp(std::chrono::seconds(900)));
    const Json want_packet = Json::parse(R"({"version":1,"sourceId":")" + source +
                                         R"(","localMeetingId":"meeting-1","revision":1,"title":"Weekly sync",)"
                                         R"("startedAt":"2026-12-01T09:30:00+00:00","summary":"# Notes\nAll good",)"
                                         R"("segments":[{"id":"t-over","startMs":3000,"endMs":4000,"text":"Thanks all","speaker":"system:S2"},)"
                                         R"({"id":"t-edited","startMs":12063,"endMs":14500,"text":"hello world","speaker":"mic:S1"}],)"
                                         R"("aiConsent":true})");
    EXPECT_EQ(j["packet"].dump(), want_packet.dump());

    // Without the transcript the packet has no segments key, whatever the selection says.
    auto bare = review("meeting-1", {{"selectedSegmentIds", Json::array()}});
    ASSERT_TRUE(bare.ok) << bare.text;
    EXPECT_FALSE(bare.json()["packet"].contains("segments"));
    EXPECT_FALSE(bare.json()["packet"].contains("recordId"));
}

TEST_F(Publication, PreviewRefusalsNameTheirCause) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES "
         "('t-1', 'meeting-1', 'one', '10:00:00', 1.0, 2.0), ('t-untimed', 'meeting-1', 'two', '10:00:01', NULL, 3.0);"
         "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-2', 'No summary', "
         "'2026-12-01 09:30:00', '2026-12-01 09:30:00'), ('meeting-3', 'Bad date', 'soon', 'soon');");
    meeting("meeting-think", R"({"markdown":"Result <THINK>draft</THINK>"})");
    struct Case {
        std::string name;
        Json payload;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"reasoning markers", {{"meetingId", "meeting-think"}},
         "The summary contains reasoning markers. Edit or regenerate it before sharing."},
        {"no summary", {{"meetingId", "meeting-2"}}, "Generate or enter a summary before publication."},
        {"blank override", {{"meetingId", "meeting-2"}, {"summaryOverride", "  "}},
         "Review title, summary and meeting identity; the export exceeds supported limits or is empty."},
        {"undecodable creation time", {{"meetingId", "meeting-3"}, {"summaryOverride", "x"}},
         "Local publication storage is unavailable."},
        {"unknown meeting", {{"meetingId", "meeting-9"}}, "Meeting not found."},
        {"empty meeting id", {{"meetingId", ""}}, "Invalid meeting ID."},
        {"empty record id", {{"meetingId", "meeting-1"}, {"recordId", ""}}, "CRM record ID must be a UUID."},
        {"empty selection", {{"meetingId", "meeting-1"}, {"includeTranscript", true}, {"selectedSegmentIds", Json::array()}},
         "Select between 1 and 5,000 segments, or disable transcript publication."},
        {"foreign selection",
         {{"meetingId", "meeting-1"}, {"includeTranscript", true}, {"selectedSegmentIds", {"t-1", "t-1", "t-other"}}},
         "Some selected segments do not belong to this meeting or no longer exist. Review again."},
        {"untimed line", {{"meetingId", "meeting-1"}, {"includeTranscript", true}},
         "Selected segments have no audio-relative timestamps. Publish a summary only, or select timed segments."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(review(c.payload["meetingId"].get<std::string>(), c.payload).error(), c.want) << c.name;
    }
    // A duplicated selection counts once; an override stands in for a missing summary.
    auto selected = review("meeting-1", {{"includeTranscript", true}, {"selectedSegmentIds", {"t-1", "t-1"}}});
    ASSERT_TRUE(selected.ok) << selected.text;
    EXPECT_EQ(selected.json()["packet"]["segments"].size(), 1u);
    auto overridden = review("meeting-2", {{"summaryOverride", "Typed by hand"}});
    ASSERT_TRUE(overridden.ok) << overridden.text;
    EXPECT_EQ(overridden.json()["packet"]["summary"], "Typed by hand");
    EXPECT_EQ(overridden.json()["packet"]["startedAt"], "2026-12-01T09:30:00+00:00");
}

TEST_F(Publication, AtMostTwentyOpenPreviewsUntilTheOldestExpires) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(review("meeting-1").ok) << i;
        advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(review("meeting-1").error(), "Too many open previews. Close and reconnect before preparing more.");
    advance(std::chrono::seconds(900 - 20));  // the first preview's expiry is now
    EXPECT_TRUE(review("meeting-1").ok);
    EXPECT_EQ(open_reviews(), 20u);
}

TEST_F(Publication, QueueingTwiceKeepsOneRowAndSendingPostsTheStoredPacketExactly) {
    const std::string id = review_id("meeting-1");
    auto first = publish(id, false);
    auto second = publish(id, false);
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM crm_publication_queue").at(0), "1");
    EXPECT_EQ(first.json()["status"], "queued");
    EXPECT_EQ(first.json()["deliveryState"], "not_sent");
    EXPECT_EQ(first.json()["error"], nullptr);
    EXPECT_TRUE(fake.requests_to(INGEST).empty());

    std::string seen_during_request;
    fake.before_answer([&](const fakes::TalvoricRequest& r) {
        if (r.path == INGEST) seen_during_request = state_of(id);
    });
    fake.script(INGEST, {{200, ACK}});
    auto sent = publish(id, true);
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.json()["status"], "sent");
    EXPECT_EQ(sent.json()["deliveryState"], "confirmed");
    EXPECT_EQ(sent.json()["remoteMeetingId"], REMOTE_ID);
    EXPECT_EQ(sent.json()["error"], nullptr);
    EXPECT_EQ(seen_during_request, "queued|unknown|" + UNCONFIRMED + "|-");

    auto posted = fake.requests_to(INGEST);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, stored_packet(id));
    EXPECT_EQ(posted[0].header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(posted[0].header("content-type"), "application/json");

    // A sent row is never sent again.
    EXPECT_TRUE(publish(id, true).ok);
    EXPECT_TRUE(call("crm_connector_retry", {{"queueId", id}, {"reviewAccepted", true}}).ok);
    EXPECT_EQ(fake.requests_to(INGEST).size(), 1u);
}

TEST_F(Publication, EachServerAnswerIsRecordedInTheRow) {
    auto retry = [&](const std::string& id) {
        return call("crm_connector_retry", {{"queueId", id}, {"reviewAccepted", true}});
    };
    const std::string id = review_id("meeting-1");
    fake.script(INGEST, {{503, "{}"}, {409, "{}"}});
    auto unavailable = publish(id, true);
    ASSERT_TRUE(unavailable.ok) << unavailable.text;
    EXPECT_EQ(state_of(id), "queued|unknown|" + UNCONFIRMED + "|-");
    ASSERT_TRUE(retry(id).ok);
    const std::string CONFLICT =
        "Talvoric rejected this revision or destination. Review the existing publication before creating a new "
        "revision.";
    EXPECT_EQ(state_of(id), "blocked|unknown|" + CONFLICT + "|-");

    // Unacknowledged or oversized 2xx answers leave the delivery unknown; exactly 2,000,000 bytes is read.
    struct Case {
        std::string name;
        TalvoricReply reply;
        std::string want;
    };
    auto padded = [](std::string body, std::size_t size) {
        body.append(size - body.size(), ' ');
        return body;
    };
    const std::vector<Case> cases = {
        {"fresh 409", {409, "{}"}, "blocked|rejected|" + CONFLICT + "|-"},
        {"numeric meeting id", {200, R"({"meeting":{"id":5}})"}, "queued|unknown|" + UNCONFIRMED + "|-"},
        {"2,000,001 bytes", {200, padded(ACK, 2'000'001)}, "queued|unknown|" + UNCONFIRMED + "|-"},
        {"2,000,000 bytes", {200, padded(ACK, 2'000'000)}, "sent|confirmed|-|" + REMOTE_ID},
        {"429", {429, "{}"}, "queued|unknown|" + UNCONFIRMED + "|-"},
        {"fresh 404", {404, "{}"},
         "blocked|rejected|Talvoric rejected this publication. Check its connection and supported export limits "
         "before retrying.|-"},
        {"redirect", {307, "{}"},
         "blocked|rejected|Talvoric rejected this publication. Check its connection and supported export limits "
         "before retrying.|-"},
    };
    int n = 2;
    for (const auto& c : cases) {
        meeting("meeting-" + std::to_string(++n));
        const std::string fresh = review_id("meeting-" + std::to_string(n));
        fake.script(INGEST, {c.reply});
        ASSERT_TRUE(publish(fresh, true).ok) << c.name;
        EXPECT_EQ(state_of(fresh), c.want) << c.name;
    }

    // 401 after the unconfirmed attempts: blocked, unknown, the connection and previews dropped.
    fake.script(CONNECT, {{200, fakes::pairing_start_json(fake.origin(), stamp(std::chrono::minutes(10)))}});
    ASSERT_TRUE(call("crm_connector_start_pairing", {{"baseUrl", fake.origin()}, {"deviceName", "Desk"}}).ok);
    ASSERT_TRUE(review("meeting-1").ok);
    fake.script(INGEST, {{401, "{}"}});
    auto revoked = retry(id);
    ASSERT_TRUE(revoked.ok) << revoked.text;
    EXPECT_EQ(revoked.json()["error"], REVOKED);
    EXPECT_EQ(state_of(id), "blocked|unknown|" + REVOKED + "|-");
    EXPECT_EQ(call("crm_connector_status").json()["connected"], false);
    EXPECT_EQ(open_reviews(), 0u);
    {
        crm_connector::CrmConnectorState::Guard guard(*crm);
        EXPECT_TRUE(guard.memory().pending_pairing.has_value());
    }
    EXPECT_EQ(retry(id).error(), "Reconnect Talvoric. Credentials are kept only until app restart.");

    // Paired again as another user, the row is never retargeted.
    pair("user-2");
    const auto before = state_of(id);
    const auto requests = fake.requests_to(INGEST).size();
    EXPECT_EQ(retry(id).error(), OTHER_DESTINATION);
    EXPECT_EQ(state_of(id), before);
    EXPECT_EQ(fake.requests_to(INGEST).size(), requests);
}

TEST_F(Publication, PublicationRefusals) {
    const std::string id = review_id("meeting-1");
    EXPECT_EQ(call("crm_connector_publish", {{"reviewId", id}, {"reviewAccepted", false}, {"sendNow", false}}).error(),
              "Explicit review approval is required.");
    EXPECT_EQ(publish("no-such-review", false).error(), "Preview is unavailable. Prepare and review again.");
    EXPECT_EQ(call("crm_connector_retry", {{"queueId", id}, {"reviewAccepted", false}}).error(),
              "Review the queued snapshot and destination before retrying.");
    EXPECT_EQ(call("crm_connector_retry", {{"queueId", id}, {"reviewAccepted", true}}).error(), "Publication not found.");

    // Two previews of one meeting share a revision: only the first is stored.
    const std::string twin = review_id("meeting-1");
    ASSERT_TRUE(publish(id, false).ok);
    EXPECT_EQ(publish(twin, false).error(),
              "Could not queue this snapshot; another reviewed revision may already exist. Prepare a fresh preview.");

    advance(std::chrono::seconds(900));
    EXPECT_TRUE(publish(review_id("meeting-1"), false).ok);
    const std::string late = review_id("meeting-1");
    advance(std::chrono::seconds(900));
    EXPECT_EQ(publish(late, false).error(), "Preview expired. Prepare and review again.");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM crm_publication_queue").at(0), "2");

    // A stored snapshot with an extra key is never sent.
    exec("UPDATE crm_publication_queue SET snapshot = substr(snapshot, 1, length(snapshot) - 1) || ',\"extra\":1}' "
         "WHERE id = '" + id + "'");
    EXPECT_EQ(call("crm_connector_get_queue_item", {{"queueId", id}}).error(),
              "Stored publication is invalid; it will not be sent.");
    EXPECT_EQ(call("crm_connector_retry", {{"queueId", id}, {"reviewAccepted", true}}).error(),
              "Stored publication is invalid; it will not be sent.");
    EXPECT_EQ(call("crm_connector_list_queue").error(), "Stored publication is invalid; it will not be sent.");
    EXPECT_TRUE(fake.requests_to(INGEST).empty());
}

TEST_F(Publication, RemovalIsLocalAndItsRevisionIsNeverReused) {
    // Revisions 1 and 2 go through the queue first, so that the third preview is revision 3.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(publish(review_id("meeting-1"), false).ok);
    const std::string third = review_id("meeting-1");
    const std::string stale = review_id("meeting-1");  // also revision 3, never published
    auto stored = publish(third, false);
    ASSERT_TRUE(stored.ok) << stored.text;
    ASSERT_EQ(stored.json()["packet"]["revision"], 3);

    auto remove = [&](const std::string& id, bool confirmed) {
        return call("crm_connector_remove_local_copy", {{"queueId", id}, {"confirmed", confirmed}});
    };
    EXPECT_EQ(remove("x", false).error(),
              "Confirm removal of this local copy. The original meeting and any CRM publication are unaffected.");
    EXPECT_EQ(remove("x", true).error(), "Invalid local publication ID.");
    std::string upper = third;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(remove(upper, true).text, R"({"removed":false,"crmCopyUnaffected":true})");
    // A well-formed id without a row removes nothing, but an open preview of that id goes.
    const std::string unpublished = review_id("meeting-1");
    EXPECT_EQ(remove(unpublished, true).text, R"({"removed":false,"crmCopyUnaffected":true})");
    EXPECT_EQ(publish(unpublished, false).error(), "Preview is unavailable. Prepare and review again.");

    EXPECT_EQ(remove(third, true).text, R"({"removed":true,"crmCopyUnaffected":true})");
    EXPECT_TRUE(fake.requests_to(INGEST).empty());
    EXPECT_EQ(rows("SELECT revision FROM crm_publication_revisions").at(0), "3");
    EXPECT_EQ(call("crm_connector_get_queue_item", {{"queueId", third}}).error(), "Publication not found.");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM meetings").at(0), "1");
    EXPECT_EQ(publish(stale, false).error(), PREDATES);
    EXPECT_EQ(publish(third, false).error(), "Preview is unavailable. Prepare and review again.");
    auto next = review("meeting-1");
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_EQ(next.json()["packet"]["revision"], 4);

    // The ledger keeps the higher of its own revision and the removed one.
    exec("UPDATE crm_publication_revisions SET revision = 5");
    const auto first_id = rows("SELECT id FROM crm_publication_queue WHERE revision = 1").at(0);
    EXPECT_TRUE(remove(first_id, true).json()["removed"]);
    EXPECT_EQ(rows("SELECT revision FROM crm_publication_revisions").at(0), "5");
    exec("UPDATE crm_publication_revisions SET revision = 1");
    const auto second_id = rows("SELECT id FROM crm_publication_queue WHERE revision = 2").at(0);
    EXPECT_TRUE(remove(second_id, true).json()["removed"]);
    EXPECT_EQ(rows("SELECT revision FROM crm_publication_revisions").at(0), "2");
}

TEST_F(Publication, ListShowsTheHundredNewestSummaries) {
    EXPECT_EQ(call("crm_connector_list_queue").text, "[]");
    const std::string id = review_id("meeting-1");
    ASSERT_TRUE(publish(id, false).ok);
    const std::string snapshot = rows("SELECT snapshot FROM crm_publication_queue").at(0);
    const std::string source = rows("SELECT source_id FROM crm_connector_identity").at(0);
    std::string sql;
    for (int i = 0; i < 149; ++i) {
        char stampbuf[64];
        std::snprintf(stampbuf, sizeof stampbuf, "2026-11-%02dT%02d:00:00+00:00", 1 + i / 24, i % 24);
        sql += "INSERT INTO crm_publication_queue (id, source_id, local_meeting_id, revision, snapshot, status, "
               "created_at, delivery_state) VALUES ('row-" + std::to_string(i) + "', '" + source + "', 'meeting-1', " +
               std::to_string(i + 2) + ", '" + snapshot + "', 'queued', '" + stampbuf + "', 'not_sent');";
    }
    exec(sql);
    auto list = call("crm_connector_list_queue");
    ASSERT_TRUE(list.ok) << list.error();
    const Json items = list.json();
    ASSERT_EQ(items.size(), 100u);
    EXPECT_EQ(items[0]["id"], id);  // stored now, after every hand-made row
    EXPECT_EQ(items[1]["id"], "row-148");
    EXPECT_EQ(items[99]["id"], "row-50");
    std::vector<std::string> keys;
    for (auto it = items[0].begin(); it != items[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "deliveryState", "destination", "title", "localMeetingId",
                                              "revision", "createdAt", "error", "remoteMeetingId"}));
    EXPECT_EQ(items[0]["title"], "Weekly sync");
    EXPECT_EQ(items[0]["revision"], 1);
}

}  // namespace
