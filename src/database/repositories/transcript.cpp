/*
 * Writes a new meeting with its lines, translations and speaker names in one transaction, searches
 * saved lines by case-folded text, and keeps one summary input row per meeting. Functions taking a
 * Pool get their own connection, while those taking a Connection join whatever transaction the
 * caller has open. A search folds the query, lets SQL pick the lines that contain it, merges
 * edited and unedited lines by rowid, and hands each hit to a callback. SQL only says that a line
 * matches, so get_match_context finds the place again in the text to cut the snippet.
 */
#include "database/repositories/transcript.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "database/repositories/common.hpp"
#include "database/repositories/meeting.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::database::repositories::transcript {
namespace {

constexpr const char* TARGET = "app_lib::database::repositories::transcript";
constexpr std::size_t SNIPPET_BYTES = 100;
// Counted in characters, unlike SNIPPET_BYTES, which counts bytes and is then adjusted to a
// character boundary.
constexpr std::size_t NO_MATCH_CHARS = 200;

// The length is taken before trimming, so surrounding blanks count towards the 256 characters. A
// blank name passes here and is skipped later by save_transcript.
bool valid_speaker_names(const std::map<std::string, std::string>& names) {
    if (names.size() > 256) return false;
    for (const auto& [key, name] : names) {
        if (!is_speaker_key(key) || unicode::character_count(name) > 256) return false;
    }
    return true;
}

// The LIKE pattern that finds `folded` anywhere, with \ % _ escaped.
std::string contains_pattern(std::string_view folded) {
    // A query of 50%_a becomes %50\%\_a%. The backslashes only act as escapes because the LIKE
    // expression names them with ESCAPE '\'.
    std::string p = "%";
    for (char c : folded) {
        if (c == '\\' || c == '%' || c == '_') p += '\\';
        p += c;
    }
    p += '%';
    return p;
}

// Both ends of the text count as boundaries, so loops that move a cut point stop there and s[i] is
// not read past the end.
bool is_boundary(std::string_view s, std::size_t i) {
    return i == 0 || i >= s.size() || !unicode::is_continuation_byte(s[i]);
}

// The text case folded, with the byte span in the original of the character each folded byte
// came from.
struct Folded {
    std::string text;
    // Has the same length as `text`. Folding can change the byte count, so an offset in `text`
    // must go through this table before it is used on the original.
    std::vector<std::pair<std::size_t, std::size_t>> origin;  // per byte of `text`
};

// get_match_context looks for the output of casefold in this text, so both have to fold a
// character the same way for a match to be located.
Folded fold_with_origin(std::string_view s) {
    Folded f;
    f.text.reserve(s.size());
    f.origin.reserve(s.size());
    for (const auto [c, begin, end] : unicode::code_points(s)) {
        std::string piece;
        // ASCII letters are lowered directly, without building an ICU string for each character.
        if (c >= 0 && c < 0x80) {
            piece.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        } else {
            // A negative code point is folded as U+FFFD, yet its span still points at the original
            // bytes.
            icu::UnicodeString u(c < 0 ? UChar32(0xFFFD) : c);
            u.foldCase(U_FOLD_CASE_DEFAULT);
            u.toUTF8String(piece);
        }
        // Each folded byte gets the whole span of its source character: ß folds to ss, and both
        // bytes of ss point at the two bytes of ß.
        for (std::size_t k = 0; k < piece.size(); ++k) f.origin.emplace_back(begin, end);
        f.text += piece;
    }
    return f;
}

}  // namespace

// Splits at the first ":S", so mic:S12 gives the source mic and the digits 12. A second ":S" lands
// in the digits part and is refused. The digits are never turned into a number, so leading zeros
// pass and a long run cannot overflow.
bool is_speaker_key(std::string_view key) {
    if (key.size() > 64) return false;
    const auto at = key.find(":S");
    if (at == std::string_view::npos) return false;
    const auto source = key.substr(0, at);
    if (source != "mic" && source != "system" && source != "recording") return false;
    const auto digits = key.substr(at + 2);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

expected<std::string, DbError> TranscriptsRepository::save_transcript(
    Pool& pool, const std::string& meeting_title, const std::vector<TranscriptSegment>& transcripts,
    const std::optional<std::string>& folder_path,
    const std::optional<std::map<std::string, std::string>>& speaker_names) {
    // Checked before a connection is taken, so refused names start no transaction.
    if (speaker_names && !valid_speaker_names(*speaker_names))
        return unexpected(DbError::invalid_data(SPEAKER_NAMES_INVALID));

    const std::string meeting_id = "meeting-" + new_uuid_v4();
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    const std::string now = now_text();

    auto created =
        meeting::MeetingsRepository::insert_meeting(tx->conn(), meeting_id, meeting_title, now, folder_path);
    if (!created) {
        log::error(TARGET, "Failed to create meeting '{}': {}", meeting_title, created.error().to_string());
        return unexpected(created.error());  // rolled back with the transaction
    }
    log::info(TARGET, "Successfully created meeting with id: {}", meeting_id);

    for (const auto& line : transcripts) {
        const std::string line_id = "transcript-" + new_uuid_v4();
        // The segment's source is what goes into the speaker column.
        auto r = insert_line(tx->conn(), meeting_id,
                             StoredLine{line_id, line.text, line.timestamp, line.audio_start_time,
                                        line.audio_end_time, line.duration, line.source});
        // Carries the outcome of both inserts to one error branch: it starts as success, takes the
        // error of insert_line if there is one, and is otherwise replaced by the result of the
        // translation insert.
        expected<std::uint64_t, DbError> translated = std::uint64_t{0};
        if (!r) translated = unexpected(std::move(r).error());
        // Trimming only decides whether the translation is blank; the text is stored untrimmed.
        if (translated && line.translation && !trim_unicode(line.translation->text).empty()) {
            translated =
                execute(tx->conn(),
                        "INSERT INTO transcript_translations (transcript_id, meeting_id, translated_text, "
                        "target_lang, number_warning)\n"
                        "                             VALUES (?, ?, ?, ?, ?)",
                        line_id, meeting_id, line.translation->text, line.translation->target_lang,
                        line.translation->number_warning ? 1 : 0);
        }
        if (!translated) {
            log::error(TARGET, "Failed to save transcript segment for meeting {}: {}", meeting_id,
                       translated.error().to_string());
            return unexpected(translated.error());
        }
    }
    log::info(TARGET, "Successfully saved {} transcript segments for meeting {}", transcripts.size(),
              meeting_id);

    if (speaker_names) {
        // The map holds each key once, so a meeting gets at most one row per speaker key from
        // here.
        for (const auto& [key, name] : *speaker_names) {
            const std::string trimmed(trim_unicode(name));
            if (trimmed.empty()) continue;
            auto r = execute(tx->conn(),
                             "INSERT INTO speaker_names (meeting_id, speaker, display_name) VALUES (?, ?, ?)",
                             meeting_id, key, trimmed);
            if (!r) return unexpected(r.error());
        }
    }
    // The id is returned only once the commit has succeeded, so a caller holding one can rely on
    // the rows being stored.
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return meeting_id;
}

expected<void, DbError> TranscriptsRepository::insert_line(Connection& conn, const std::string& meeting_id,
                                                           const StoredLine& line) {
    auto r = execute(conn,
                     "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                     "audio_end_time, duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     line.id, meeting_id, line.text, line.timestamp, line.audio_start_time,
                     line.audio_end_time, line.duration, line.speaker);
    if (!r) return unexpected(std::move(r).error());
    return {};
}

// Succeeds as well when the meeting has no lines.
expected<void, DbError> TranscriptsRepository::delete_lines_of_meeting(Connection& conn,
                                                                       const std::string& meeting_id) {
    auto r = execute(conn, "DELETE FROM transcripts WHERE meeting_id = ?", meeting_id);
    if (!r) return unexpected(std::move(r).error());
    return {};
}

expected<std::optional<double>, DbError> TranscriptsRepository::latest_line_end(
    Connection& conn, const std::string& meeting_id) {
    // MAX skips NULL end times: 4.5, NULL and 9.0 give 9.0. With no end time at all it yields
    // NULL, which becomes none.
    return query_scalar<double>(conn, "SELECT MAX(audio_end_time) FROM transcripts WHERE meeting_id = ?",
                                meeting_id);
}

// An error part way through drops the hits collected so far, whereas a caller of
// for_each_search_hit has already received them.
expected<std::vector<TranscriptSearchRow>, DbError> TranscriptsRepository::search_transcripts(
    Pool& pool, const std::string& query) {
    std::vector<TranscriptSearchRow> hits;
    auto r =
        for_each_search_hit(pool, query, [&](TranscriptSearchRow&& hit) { hits.push_back(std::move(hit)); });
    if (!r) return unexpected(r.error());
    return hits;
}

// A blank query succeeds with no hits. The callback runs while the connection is held and both
// statements are open, so slow work in it keeps that connection from other users of the pool. An
// error can still be returned after some hits were delivered.
expected<void, DbError> TranscriptsRepository::for_each_search_hit(
    Pool& pool, const std::string& query, const std::function<void(TranscriptSearchRow&&)>& hit) {
    const std::string_view trimmed = trim_unicode(query);
    if (trimmed.empty()) return {};
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    const std::string needle = casefold(trimmed);
    const std::string pattern = contains_pattern(needle);
    // The LIKE form stays for what only LIKE answers as it does: a needle holding NUL (LIKE reads
    // the pattern up to it) and a pattern over SQLite's length limit (LIKE fails on it).
    const bool like_only = needle.find('\0') != std::string::npos ||
                           pattern.size() > static_cast<std::size_t>(sqlite3_limit(
                                                conn->get().raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
    // SQLite resolves function names when a statement is prepared, so the function has to be
    // registered on this connection before the two prepares below.
    if (auto f =
            like_only ? ensure_casefold_function(conn->get()) : ensure_folded_contains_function(conn->get());
        !f)
        return unexpected(f.error());
    // A line is found by the text the user sees: its correction when there is one. The lines
    // without an edit are read in line order straight off the table (no sort holds the matches); the
    // edited lines are read from the edits, and a line is read only for an edit whose wording matches
    // or that kept the engine's. The two lists are merged back into the order of the lines (matches:
    // whether the text in its placeholder holds the needle bound to ?1).
    const char* matches = like_only ? "qv_casefold({0}) LIKE ?1 ESCAPE '\\'" : "qv_folded_contains({0}, ?1)";
    // In SQLite, CROSS JOIN fixes transcripts as the outer table, which lets the scan itself
    // supply the rowid order. NOT EXISTS drops every line that has an edit row, hidden ones
    // included, so no line can appear in both lists.
    const std::string plain_sql = fmt::format(
        "SELECT m.id, m.title, t.transcript, t.timestamp, t.rowid\n"
        "FROM transcripts t\n"
        "CROSS JOIN meetings m ON m.id = t.meeting_id\n"
        "WHERE {0}\n"
        "  AND NOT EXISTS (SELECT 1 FROM transcript_edits e WHERE e.transcript_id = t.id)\n"
        "ORDER BY t.rowid",
        fmt::format(fmt::runtime(matches), "t.transcript"));
    // An edit row with hidden = 0 and no edited_text is what set_hidden leaves after restoring an
    // uncorrected line. The first test lets all such rows through, so the second is needed to
    // check the wording actually shown.
    const std::string edited_sql = fmt::format(
        "SELECT m.id, m.title, COALESCE(e.edited_text, t.transcript), t.timestamp, t.rowid\n"
        "FROM transcript_edits e\n"
        "CROSS JOIN transcripts t ON t.id = e.transcript_id\n"
        "JOIN meetings m ON m.id = t.meeting_id\n"
        "WHERE e.hidden = 0\n"
        "  AND (e.edited_text IS NULL OR {0})\n"
        "  AND {1}\n"
        "ORDER BY t.rowid",
        fmt::format(fmt::runtime(matches), "e.edited_text"),
        fmt::format(fmt::runtime(matches), "COALESCE(e.edited_text, t.transcript)"));
    // Run as a lambda so that every exit, errors included, still reaches the cache release below,
    // with both statements already out of scope.
    const auto merged = [&]() -> expected<void, DbError> {
        auto plain = conn->get().prepare(plain_sql);
        if (!plain) return unexpected(plain.error());
        auto edited = conn->get().prepare(edited_sql);
        if (!edited) return unexpected(edited.error());
        plain->bind(1, like_only ? pattern : needle);
        edited->bind(1, like_only ? pattern : needle);
        auto plain_row = plain->step();
        if (!plain_row) return unexpected(plain_row.error());
        auto edited_row = edited->step();
        if (!edited_row) return unexpected(edited_row.error());
        while (*plain_row || *edited_row) {
            // Takes the lower rowid first: plain rows 1 and 4 with edited row 2 come out as 1, 2,
            // 4. The flags are tested first so that a finished statement's row is not read.
            const bool from_plain =
                *plain_row && (!*edited_row || plain->row().int64(4) < edited->row().int64(4));
            Statement& st = from_plain ? *plain : *edited;
            TranscriptSearchRow row;
            row.meeting_id = st.row().text(0);
            row.title = st.row().text(1);
            // Passes the unfolded query, since get_match_context folds it itself.
            row.match_context = get_match_context(st.row().text(2), trimmed);
            row.timestamp = st.row().text(3);
            hit(std::move(row));
            // A reference to the flag of the statement just used, so only that one advances and
            // the other keeps its waiting row.
            auto& more = from_plain ? plain_row : edited_row;
            more = st.step();
            if (!more) return unexpected(more.error());
        }
        return {};
    }();
    // A search reads every line of the library: what it left in this connection's page cache is let
    // go now, not kept for as long as the connection stays open in the pool.
    sqlite3_db_release_memory(conn->get().raw());
    return merged;
}

// Searches the folded copy but cuts the original, so the snippet keeps its own spelling and case.
std::string TranscriptsRepository::get_match_context(std::string_view text, std::string_view query) {
    const Folded folded = fold_with_origin(text);
    const std::string needle = casefold(query);
    const auto at = folded.text.find(needle);
    if (at == std::string::npos) {
        std::size_t chars = 0, end = 0;
        while (end < text.size() && chars < NO_MATCH_CHARS) {
            // Steps over the lead byte, then over its continuation bytes, so each round takes one
            // whole character. No "..." is added on this path.
            ++end;
            while (end < text.size() && !is_boundary(text, end)) ++end;
            ++chars;
        }
        return std::string(text.substr(0, end));
    }
    // With text Straße and query AS, the needle as is found at byte 3 of strasse. Its bytes map to
    // the spans 3-4 and 4-6, so the match covers bytes 3 to 6 of the original and takes in the
    // whole ß.
    std::size_t match_start = text.size(), match_end = text.size();
    if (at < folded.origin.size()) match_start = folded.origin[at].first;
    // The end comes from the needle's last byte, hence the -1; the test for an empty needle keeps
    // that subtraction from wrapping around.
    if (!needle.empty() && at + needle.size() - 1 < folded.origin.size())
        match_end = folded.origin[at + needle.size() - 1].second;
    else if (needle.empty())
        match_end = match_start;

    // A match at bytes 150 to 155 of a 500-byte ASCII text gives bytes 50 to 255. The comparison
    // guards the unsigned subtraction. Inside a character, start then moves forward and end moves
    // back, so the cut shrinks rather than splits it.
    std::size_t start = match_start > SNIPPET_BYTES ? match_start - SNIPPET_BYTES : 0;
    std::size_t end = std::min(text.size(), match_end + SNIPPET_BYTES);
    while (!is_boundary(text, start)) ++start;
    while (end > start && !is_boundary(text, end)) --end;

    std::string out;
    // A match starting at exactly byte 100 reaches back to byte 0, so nothing was left out and no
    // dots are added.
    if (match_start > SNIPPET_BYTES) out += "...";
    out.append(text.substr(start, end - start));
    if (end < text.size()) out += "...";
    return out;
}

}  // namespace qv::database::repositories::transcript

namespace qv::database::repositories::transcript_chunk {
namespace {
constexpr const char* TARGET = "app_lib::database::repositories::transcript_chunk";
}

// A single upsert keyed on meeting_id, so it needs no transaction of its own. created_at is
// replaced too and therefore gives the time of the latest save.
expected<void, DbError> TranscriptChunksRepository::save_transcript_data(
    Pool& pool, const std::string& meeting_id, const std::string& transcript_text, const std::string& model,
    const std::string& model_name, std::int32_t chunk_size, std::int32_t overlap) {
    log::info(TARGET, "Saving transcript data to transcript_chunks for meeting_id: {}", meeting_id);
    auto r =
        execute(pool,
                "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, "
                "overlap, created_at)\n"
                "            VALUES (?, ?, ?, ?, ?, ?, ?)\n"
                "            ON CONFLICT(meeting_id) DO UPDATE SET\n"
                "                transcript_text = excluded.transcript_text,\n"
                "                model = excluded.model,\n"
                "                model_name = excluded.model_name,\n"
                "                chunk_size = excluded.chunk_size,\n"
                "                overlap = excluded.overlap,\n"
                "                created_at = excluded.created_at",
                meeting_id, transcript_text, model, model_name, chunk_size, overlap, now_text());
    if (!r) return unexpected(r.error());
    return {};
}

}  // namespace qv::database::repositories::transcript_chunk
