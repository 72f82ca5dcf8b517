#include "database/repositories/meeting.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "database/repositories/common.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qv::database::repositories::meeting {
namespace {

constexpr const char* TARGET = "app_lib::database::repositories::meeting";

// The columns of a meetings row, in the order models::MeetingModel reads and insert_meeting binds them.
constexpr const char* MEETING_COLUMNS = "id, title, created_at, updated_at, folder_path";
const std::string MEETING_SELECT = fmt::format("SELECT {} FROM meetings", MEETING_COLUMNS);

// A line as the pages show it: its correction, its speaker after corrections, its translation.
constexpr const char* LINE_COLUMNS =
    "SELECT t.id, t.meeting_id,\n"
    "       COALESCE(e.edited_text, t.transcript) AS transcript,\n"
    "       t.timestamp,\n"
    "       t.summary, t.action_items, t.key_points,\n"
    "       t.audio_start_time, t.audio_end_time, t.duration,\n"
    "       COALESCE(o.speaker, t.speaker) AS speaker,\n"
    "       tr.translated_text, tr.target_lang AS translation_lang, tr.number_warning AS "
    "translation_number_warning\n";
constexpr const char* LINE_JOINS =
    "LEFT JOIN speaker_overrides o ON o.transcript_id = t.id\n"
    "LEFT JOIN transcript_edits e ON e.transcript_id = t.id\n"
    "LEFT JOIN transcript_translations tr ON tr.transcript_id = t.id\n";

// A whole meeting comes in save order.
const std::string LINES_SELECT = fmt::format(
    "{}FROM transcripts t\n{}WHERE t.meeting_id = ?\n  AND COALESCE(e.hidden, 0) = 0\nORDER BY t.rowid",
    LINE_COLUMNS, LINE_JOINS);

// The few hidden lines of a meeting (their rowids), which the count and the pages leave out.
constexpr const char* HIDDEN_LINES =
    "SELECT h.rowid FROM transcript_edits e CROSS JOIN transcripts h ON h.id = e.transcript_id\n"
    "WHERE e.meeting_id = ?1 AND e.hidden = 1 AND h.meeting_id = ?1";

// Tables that name a meeting in a plain meeting_id column, emptied before the core rows go.
constexpr std::array<const char*, 10> SIDE_TABLES = {"voiceprints",
                                                     "meeting_voiceprints",
                                                     "speaker_suggestion_feedback",
                                                     "speaker_memory_opt_out",
                                                     "speaker_overrides",
                                                     "speaker_names",
                                                     "transcript_edits",
                                                     "deep_transcripts",
                                                     "deep_transcript_runs",
                                                     "transcript_translations"};

// UTC "YYYY-MM-DD HH:MM:SS.ffffff" without offset, as the title update writes it.
std::string now_plain_utc() {
    std::string s = timefmt::db_stamp(timefmt::now_utc());  // YYYY-MM-DDTHH:MM:SS[.f]+00:00
    s.resize(s.size() - 6);
    s[10] = ' ';
    return s;
}

}  // namespace

// Both are answered from the meeting's index entries: the count reads no line, and a page skips to
// its offset along the index (already in start order, then rowid = save order) before it reads its
// own lines.
const std::string TRANSCRIPT_COUNT_SQL = fmt::format(
    "SELECT (SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?1)\n"
    "     - (SELECT COUNT(*) FROM ({}))",
    HIDDEN_LINES);

namespace {

// A page's statement: its lines are the meeting's visible ones after `after`, skipped `skip` and cut
// to the page's limit (?2).
std::string page_sql(const char* after, const char* skip) {
    return fmt::format(
        "WITH page AS (\n"
        "  SELECT t.rowid AS line FROM transcripts t\n"
        "  WHERE t.meeting_id = ?1 AND t.rowid NOT IN ({}){}\n"
        // rowid = save order: lines with equal (or no) start times keep it, so consecutive pages
        // neither repeat nor skip a line.
        "  ORDER BY t.audio_start_time ASC, t.rowid ASC\n"
        "  LIMIT ?2 OFFSET {})\n"
        "{}"
        "FROM page\n"
        "CROSS JOIN transcripts t ON t.rowid = page.line\n"
        "{}"
        "ORDER BY t.audio_start_time ASC, t.rowid ASC",
        HIDDEN_LINES, after, skip, LINE_COLUMNS, LINE_JOINS);
}

}  // namespace

const std::string TRANSCRIPT_PAGE_SQL = page_sql("", "?3");
const std::string TRANSCRIPT_PAGE_AFTER_SQL =
    page_sql("\n    AND (t.audio_start_time, t.rowid) > (?4, ?5)", "?3");

namespace {

constexpr const char* PAGE_VERSION_SQL =
    "SELECT COALESCE((SELECT version FROM transcript_page_versions WHERE meeting_id = ?), 0)";
constexpr const char* LINE_KEY_SQL = "SELECT rowid, audio_start_time FROM transcripts WHERE id = ?";

// Where pages of a meeting ended, so that the next page starts from its predecessor's last line
// instead of walking the index to its offset. Kept with the meeting's count for as long as the
// meeting's page version is the one they were read at: every write that can add, remove, hide or
// reorder its lines changes that version (the database's own triggers keep it), so a kept place is
// never used on lines it was not read from.
struct PageEnd {
    std::int64_t offset = 0;  // of the line just after the page
    double start = 0;         // the page's last line: its start time and rowid
    std::int64_t rowid = 0;
};
struct MeetingPages {
    std::int64_t version = -1;
    std::int64_t total = 0;
    std::vector<PageEnd> ends;  // newest first
};
constexpr std::size_t ENDS_KEPT = 8;
constexpr std::size_t MEETINGS_KEPT = 32;

std::mutex pages_mutex;
std::map<std::pair<std::uint64_t, std::string>, MeetingPages> pages_kept;

std::optional<MeetingPages> kept_pages(std::uint64_t pool, const std::string& meeting_id) {
    std::lock_guard lock(pages_mutex);
    auto it = pages_kept.find({pool, meeting_id});
    if (it == pages_kept.end()) return std::nullopt;
    return it->second;
}

void keep_pages(std::uint64_t pool, const std::string& meeting_id, MeetingPages pages) {
    std::lock_guard lock(pages_mutex);
    if (pages_kept.size() >= MEETINGS_KEPT && !pages_kept.contains({pool, meeting_id})) pages_kept.clear();
    pages_kept[{pool, meeting_id}] = std::move(pages);
}

expected<std::int64_t, DbError> scalar_int(Connection& conn, const std::string& sql,
                                           const std::string& meeting_id) {
    auto st = conn.prepare(sql);
    if (!st) return unexpected(st.error());
    st->bind(1, meeting_id);
    auto r = st->step();
    if (!r) return unexpected(r.error());
    return *r ? st->row().int64(0) : 0;
}

}  // namespace

MeetingTranscript to_meeting_transcript(models::Transcript&& t) {
    MeetingTranscript m;
    m.id = std::move(t.id);
    m.text = std::move(t.transcript);
    m.timestamp = std::move(t.timestamp);
    m.source = std::move(t.speaker);
    if (t.translated_text) {
        SavedTranslation tr;
        tr.text = std::move(*t.translated_text);
        tr.target_lang = std::move(t.translation_lang);
        tr.number_warning = t.translation_number_warning.value_or(false);
        m.translation = std::move(tr);
    }
    m.audio_start_time = t.audio_start_time;
    m.audio_end_time = t.audio_end_time;
    m.duration = t.duration;
    return m;
}

expected<std::vector<models::MeetingModel>, DbError> MeetingsRepository::get_meetings(Pool& pool) {
    return query_all<models::MeetingModel>(pool, "SELECT * FROM meetings ORDER BY created_at DESC");
}

expected<void, DbError> MeetingsRepository::for_each_listed_meeting(Pool& pool, const ListedMeeting& listed) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(std::move(conn).error());
    auto st = conn->get().prepare("SELECT id, title, created_at FROM meetings ORDER BY created_at DESC");
    if (!st) return unexpected(std::move(st).error());
    for (;;) {
        auto more = st->step();
        if (!more) return unexpected(std::move(more).error());
        if (!*more) return {};
        const Row& row = st->row();
        auto id = read_text(row, "id");
        if (!id) return unexpected(std::move(id).error());
        auto title = read_text(row, "title");
        if (!title) return unexpected(std::move(title).error());
        auto created_at = read_instant(row, "created_at");
        if (!created_at) return unexpected(std::move(created_at).error());
        listed(std::move(*id), std::move(*title), *created_at);
    }
}

expected<MeetingDetails, DbError> MeetingsRepository::get_meeting(Pool& pool, const std::string& meeting_id) {
    if (auto e = check_meeting_id(meeting_id)) return unexpected(*e);
    auto tx = PooledTransaction::begin(pool, Transaction::Mode::Deferred);
    if (!tx) return unexpected(tx.error());

    std::optional<models::MeetingModel> meeting;
    {
        auto st = tx->conn().prepare(MEETING_SELECT + " WHERE id = ?");
        if (!st) return unexpected(st.error());
        st->bind(1, meeting_id);
        auto m = fetch_optional<models::MeetingModel>(*st);
        if (!m) return unexpected(m.error());
        if (!*m) return unexpected(DbError::row_not_found());
        meeting = std::move(*m);
    }
    std::vector<models::Transcript> lines;
    {
        auto st = tx->conn().prepare(LINES_SELECT);
        if (!st) return unexpected(st.error());
        st->bind(1, meeting_id);
        auto l = fetch_all<models::Transcript>(*st);
        if (!l) return unexpected(l.error());
        lines = std::move(*l);
    }
    if (auto c = tx->commit(); !c) return unexpected(c.error());

    MeetingDetails d;
    d.id = std::move(meeting->id);
    d.title = std::move(meeting->title);
    d.created_at = instant_text(meeting->created_at);
    d.updated_at = instant_text(meeting->updated_at);
    d.transcripts.reserve(lines.size());
    for (auto& l : lines) d.transcripts.push_back(to_meeting_transcript(std::move(l)));
    return d;
}

expected<std::optional<models::MeetingModel>, DbError> MeetingsRepository::get_meeting_metadata(
    Pool& pool, const std::string& meeting_id) {
    if (auto e = check_meeting_id(meeting_id)) return unexpected(*e);
    return query_optional<models::MeetingModel>(pool, MEETING_SELECT + " WHERE id = ?", meeting_id);
}

expected<std::optional<models::MeetingModel>, DbError> MeetingsRepository::find_meeting_of_folder(
    Pool& pool, const std::string& folder_path) {
    return query_optional<models::MeetingModel>(
        pool, MEETING_SELECT + " WHERE folder_path = ? ORDER BY created_at LIMIT 1", folder_path);
}

expected<TranscriptPage, DbError> MeetingsRepository::get_meeting_transcripts_paginated(
    Pool& pool, const std::string& meeting_id, std::int64_t limit, std::int64_t offset) {
    if (auto e = check_meeting_id(meeting_id)) return unexpected(*e);
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    // One snapshot for the version, the count and the page.
    auto tx = Transaction::begin(conn->get(), Transaction::Mode::Deferred);
    if (!tx) return unexpected(tx.error());
    auto version = scalar_int(conn->get(), PAGE_VERSION_SQL, meeting_id);
    if (!version) return unexpected(version.error());
    MeetingPages pages = kept_pages(pool.serial(), meeting_id).value_or(MeetingPages{});
    if (pages.version != *version) {
        auto total = scalar_int(conn->get(), TRANSCRIPT_COUNT_SQL, meeting_id);
        if (!total) return unexpected(total.error());
        pages = MeetingPages{*version, *total, {}};
    }
    TranscriptPage page;
    page.total_count = pages.total;

    // The kept end nearest before the offset, if any.
    const PageEnd* from = nullptr;
    if (offset > 0)
        for (const auto& end : pages.ends)
            if (end.offset <= offset && (from == nullptr || end.offset > from->offset)) from = &end;
    auto st = conn->get().prepare(from != nullptr ? TRANSCRIPT_PAGE_AFTER_SQL : TRANSCRIPT_PAGE_SQL);
    if (!st) return unexpected(st.error());
    if (from != nullptr)
        st->bind_all(meeting_id, limit, offset - from->offset, from->start, from->rowid);
    else
        st->bind_all(meeting_id, limit, offset);
    auto lines = fetch_all<models::Transcript>(*st);
    if (!lines) return unexpected(lines.error());
    page.transcripts = std::move(*lines);

    if (!page.transcripts.empty() && offset >= 0) {
        auto key = conn->get().prepare(LINE_KEY_SQL);
        if (!key) return unexpected(key.error());
        key->bind(1, page.transcripts.back().id);
        auto r = key->step();
        if (!r) return unexpected(r.error());
        // Untimed lines come first in page order; a page that ends on one is not kept.
        if (*r && key->row().type(1) != SQLITE_NULL) {
            PageEnd end{offset + static_cast<std::int64_t>(page.transcripts.size()), key->row().real(1),
                        key->row().int64(0)};
            std::erase_if(pages.ends, [&](const PageEnd& e) { return e.offset == end.offset; });
            pages.ends.insert(pages.ends.begin(), end);
            if (pages.ends.size() > ENDS_KEPT) pages.ends.resize(ENDS_KEPT);
        }
    }
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    keep_pages(pool.serial(), meeting_id, std::move(pages));
    return page;
}

expected<void, DbError> MeetingsRepository::insert_meeting(Connection& conn, const std::string& meeting_id,
                                                           const std::string& title,
                                                           const std::string& created_at,
                                                           const std::optional<std::string>& folder_path) {
    static const std::string insert =
        fmt::format("INSERT INTO meetings ({}) VALUES (?, ?, ?, ?, ?)", MEETING_COLUMNS);
    auto r = execute(conn, insert, meeting_id, title, created_at, created_at, folder_path);
    if (!r) return unexpected(std::move(r).error());
    return {};
}

expected<bool, DbError> MeetingsRepository::update_meeting_title(Pool& pool, const std::string& meeting_id,
                                                                 const std::string& new_title) {
    if (auto e = check_meeting_id(meeting_id)) return unexpected(*e);
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    auto r = execute(tx->conn(), "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?", new_title,
                     now_plain_utc(), meeting_id);
    if (!r) return unexpected(r.error());
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return *r > 0;
}

expected<void, DbError> MeetingsRepository::update_meeting_name(Pool& pool, const std::string& meeting_id,
                                                                const std::string& new_name) {
    auto r = execute(pool, "UPDATE transcript_chunks SET meeting_name = ? WHERE meeting_id = ?", new_name,
                     meeting_id);
    if (!r) return unexpected(r.error());
    return {};
}

expected<bool, DbError> MeetingsRepository::retitle_meeting(Pool& pool, const std::string& meeting_id,
                                                            const std::string& title) {
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    auto renamed = execute(tx->conn(), "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?", title,
                           now_text(), meeting_id);
    if (!renamed) return unexpected(renamed.error());
    if (*renamed == 0) return false;  // rolled back when the transaction goes
    if (auto r = execute(tx->conn(), "UPDATE transcript_chunks SET meeting_name = ? WHERE meeting_id = ?",
                         title, meeting_id);
        !r)
        return unexpected(r.error());
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return true;
}

expected<bool, DbError> MeetingsRepository::delete_meeting(Pool& pool, const std::string& meeting_id) {
    if (auto e = check_meeting_id(meeting_id)) return unexpected(*e);
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    return delete_meeting_with_transaction(conn->get(), meeting_id);
}

expected<bool, DbError> MeetingsRepository::delete_meeting_with_transaction(Connection& conn,
                                                                            const std::string& meeting_id) {
    auto tx = Transaction::begin(conn);
    if (!tx) return unexpected(tx.error());
    auto fail = [&](const DbError& e) -> expected<bool, DbError> {
        (void)tx->rollback();
        log::error(TARGET, "Failed to delete meeting {}: {}", meeting_id, e.to_string());
        return unexpected(e);
    };
    auto exists = meeting_exists(conn, meeting_id);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        log::error(TARGET, "Meeting {} not found for deletion", meeting_id);
        (void)tx->rollback();
        return false;
    }
    for (const char* table : SIDE_TABLES) {
        // The table name comes only from the fixed list above; the id is bound.
        auto r = execute(conn, fmt::format("DELETE FROM {} WHERE meeting_id = ?", table), meeting_id);
        if (!r) return fail(r.error());
    }
    for (const char* sql :
         {"DELETE FROM transcript_chunks WHERE meeting_id = ?",
          "DELETE FROM summary_processes WHERE meeting_id = ?",
          "DELETE FROM transcripts WHERE meeting_id = ?", "DELETE FROM meetings WHERE id = ?"}) {
        auto r = execute(conn, sql, meeting_id);
        if (!r) return fail(r.error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    log::info(TARGET, "Successfully deleted meeting {} and all associated data", meeting_id);
    return true;
}

}  // namespace qv::database::repositories::meeting
