/*
 * Keeps the second-pass texts of a meeting's lines in deep_transcripts and the state of that pass
 * in one deep_transcript_runs row per meeting. begin_run has to come before store_window, whose
 * insert joins the run row and demands the same engine. load_lines gives the lines still to do,
 * distribute_window_text shares out a window's text, and store_window saves the pieces with the
 * progress. The functions keep nothing in memory between calls, so a stopped pass resumes from
 * what the tables hold.
 */
#include "database/repositories/deep_transcript.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "database/repositories/common.hpp"
#include "util/unicode.hpp"

namespace qv::database::repositories::deep_transcript {
namespace {

// Looks only at the last bytes of the word, so a closing quote or bracket after the full stop
// hides the sentence end. The ellipsis character takes three bytes in UTF-8, hence the separate
// comparison.
bool ends_sentence(std::string_view word) {
    if (word.empty()) return false;
    const char last = word.back();
    if (last == '.' || last == '?' || last == '!') return true;
    return word.size() >= 3 && word.substr(word.size() - 3) == "\xE2\x80\xA6";  // U+2026
}

}  // namespace

// Each line's share follows its running word count. With lines of 4 and 6 words and a window of
// 10, the first target is round(4 / 10 * 10) = 4; if the fifth word ends a sentence and the second
// to fourth do not, the cut moves to 5 and both lines get 5 words. The result has one entry per
// line, and some may be empty.
std::vector<std::string> distribute_window_text(const std::vector<std::string>& line_texts,
                                                const std::string& window_text) {
    const std::size_t n = line_texts.size();
    std::vector<std::string> out(n);
    const auto words = unicode::split_white_space(window_text);
    const auto f = static_cast<std::int64_t>(words.size());
    std::vector<std::int64_t> weights(n);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        weights[i] = static_cast<std::int64_t>(unicode::split_white_space(line_texts[i]).size());
        total += weights[i];
    }
    // Without words on either side every piece stays empty; this also keeps the division by total
    // below from dividing by zero.
    if (total == 0 || f == 0) return out;

    std::int64_t start = 0, cum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        cum += weights[i];
        std::int64_t cut;
        // The last line takes all that is left, so rounding cannot lose a word.
        if (i + 1 == n) {
            cut = f;
        } else {
            auto target = static_cast<std::int64_t>(
                std::round(static_cast<double>(cum) / static_cast<double>(total) * static_cast<double>(f)));
            // The previous cut may lie one past its own target, and a line without words does not
            // move the target on. Unclamped, the cut could then fall before start and hand the
            // same word out twice.
            target = std::clamp(target, start, f);
            cut = target;
            std::int64_t best_distance = -1;
            // Candidates run from two words before the target to one word after it, and stay below
            // f.
            for (std::int64_t j = std::max(start, target - 2); j < std::min(f, target + 2); ++j) {
                // Cut j ends the piece with word j - 1. Skipping j <= start keeps a sentence end
                // from emptying the line, and keeps the index from reaching -1.
                if (j <= start || !ends_sentence(words[static_cast<std::size_t>(j - 1)])) continue;
                const std::int64_t d = std::llabs(j - target);
                if (best_distance < 0 || d < best_distance) {  // ascending j: ties keep the smaller
                    best_distance = d;
                    cut = j;
                }
            }
        }
        std::string piece;
        for (std::int64_t w = start; w < cut; ++w) {
            if (!piece.empty()) piece += ' ';
            piece += words[static_cast<std::size_t>(w)];
        }
        out[i] = std::move(piece);
        start = cut;
    }
    return out;
}

// The check, the cleanup and the run row share one transaction; an early return drops it
// uncommitted and leaves the earlier run as it was.
expected<void, DbError> DeepTranscriptsRepository::begin_run(Pool& pool, const std::string& meeting_id,
                                                             const std::string& engine,
                                                             double total_seconds) {
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    auto exists = meeting_exists(tx->conn(), meeting_id);
    if (!exists) return unexpected(exists.error());
    if (!*exists) return unexpected(DbError::row_not_found());
    // load_lines counts a line as done when it has a deep row of whichever engine, so rows of
    // another engine must go or their lines would never be pending again.
    if (auto r = execute(tx->conn(), "DELETE FROM deep_transcripts WHERE meeting_id = ? AND engine != ?",
                         meeting_id, engine);
        !r)
        return unexpected(r.error());
    // The CASE sees the stored row as it was before this update, even though engine is set in the
    // same statement. A run that had covered 120 seconds goes on from 120 with the same engine and
    // from 0 with another.
    auto r = execute(
        tx->conn(),
        "INSERT INTO deep_transcript_runs (meeting_id, engine, status, covered_seconds, total_seconds)\n"
        "         VALUES (?, ?, 'running', 0, ?)\n"
        "         ON CONFLICT(meeting_id) DO UPDATE SET\n"
        "             covered_seconds = CASE WHEN deep_transcript_runs.engine = excluded.engine THEN "
        "deep_transcript_runs.covered_seconds ELSE 0 END,\n"
        "             engine = excluded.engine, status = 'running', error = NULL,\n"
        "             total_seconds = excluded.total_seconds, updated_at = datetime('now')",
        meeting_id, engine, total_seconds);
    if (!r) return unexpected(r.error());
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return {};
}

expected<std::optional<DeepTranscriptRun>, DbError> DeepTranscriptsRepository::run(
    Pool& pool, const std::string& meeting_id) {
    return query_optional<DeepTranscriptRun>(
        pool,
        "SELECT meeting_id, engine, status, covered_seconds, total_seconds, error\n"
        "         FROM deep_transcript_runs WHERE meeting_id = ?",
        meeting_id);
}

// Replaces the error on each call, so an earlier message does not outlive a new status. A meeting
// without a run changes no row and still succeeds.
expected<void, DbError> DeepTranscriptsRepository::set_status(Pool& pool, const std::string& meeting_id,
                                                              const std::string& status,
                                                              const std::optional<std::string>& error) {
    auto r =
        execute(pool,
                "UPDATE deep_transcript_runs SET status = ?, error = ?, updated_at = datetime('now') WHERE "
                "meeting_id = ?",
                status, error, meeting_id);
    if (!r) return unexpected(r.error());
    return {};
}

// The text is the live line's own, not the user's edit; edits are joined only to leave out hidden
// lines. A machine label 'a:b' gives the source 'a', and a label without a colon is taken whole.
// Binding 0 for the second parameter switches the pending test off. Lines lacking a time are
// dropped because LiveLine holds plain doubles.
expected<std::vector<LiveLine>, DbError> DeepTranscriptsRepository::load_lines(Pool& pool,
                                                                               const std::string& meeting_id,
                                                                               bool only_pending) {
    return query_all<LiveLine>(pool,
                               "SELECT t.id, t.audio_start_time, t.audio_end_time, t.transcript,\n"
                               "       COALESCE(o.speaker, t.speaker) AS speaker,\n"
                               "       CASE WHEN instr(t.speaker, ':') > 0\n"
                               "            THEN substr(t.speaker, 1, instr(t.speaker, ':') - 1)\n"
                               "            ELSE t.speaker END AS source\n"
                               "FROM transcripts t\n"
                               "LEFT JOIN deep_transcripts d ON d.transcript_id = t.id\n"
                               "LEFT JOIN transcript_edits e ON e.transcript_id = t.id\n"
                               "LEFT JOIN speaker_overrides o ON o.transcript_id = t.id\n"
                               "WHERE t.meeting_id = ?\n"
                               "  AND (? = 0 OR d.transcript_id IS NULL)\n"
                               "  AND COALESCE(e.hidden, 0) = 0\n"
                               "  AND t.audio_start_time IS NOT NULL AND t.audio_end_time IS NOT NULL\n"
                               "ORDER BY t.audio_start_time",
                               meeting_id, only_pending ? 1 : 0);
}

expected<std::vector<LiveLine>, DbError> DeepTranscriptsRepository::all_lines(Pool& pool,
                                                                              const std::string& meeting_id) {
    return load_lines(pool, meeting_id, false);
}

expected<void, DbError> DeepTranscriptsRepository::store_window(Pool& pool, const std::string& meeting_id,
                                                                const std::string& engine,
                                                                const std::vector<WindowPiece>& pieces,
                                                                double covered_seconds) {
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    for (const auto& piece : pieces) {
        // The insert selects its row from the line and the run together, so it writes nothing
        // unless both still match. Storing a line again replaces its text.
        auto r =
            execute(tx->conn(),
                    "INSERT INTO deep_transcripts (transcript_id, meeting_id, deep_text, engine)\n"
                    "     SELECT t.id, t.meeting_id, ?, r.engine FROM transcripts t\n"
                    "     JOIN deep_transcript_runs r ON r.meeting_id = t.meeting_id\n"
                    "     WHERE t.id = ? AND t.meeting_id = ? AND r.engine = ?\n"
                    "     ON CONFLICT(transcript_id) DO UPDATE SET deep_text = excluded.deep_text, engine = "
                    "excluded.engine",
                    piece.text, piece.transcript_id, meeting_id, engine);
        if (!r) return unexpected(r.error());
        // Zero rows means the line is gone, belongs to another meeting, or the run has changed
        // engine. Returning here also undoes the pieces already written.
        if (*r != 1) return unexpected(DbError::invalid_data(TRANSCRIPT_CHANGED));
    }
    // covered_seconds is the new total, not an amount to add. Written with the texts, it cannot
    // run ahead of them after a failure.
    if (auto r =
            execute(tx->conn(),
                    "UPDATE deep_transcript_runs SET covered_seconds = ?, updated_at = datetime('now') WHERE "
                    "meeting_id = ?",
                    covered_seconds, meeting_id);
        !r)
        return unexpected(r.error());
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return {};
}

// The joins drop texts whose line no longer belongs to the meeting and those of an engine other
// than the run's. The query sets no order, so match the pairs by line id.
expected<std::vector<std::pair<std::string, std::string>>, DbError> DeepTranscriptsRepository::texts(
    Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare(
        "SELECT d.transcript_id, COALESCE(e.edited_text, d.deep_text) AS text\n"
        "FROM deep_transcripts d\n"
        "JOIN transcripts t ON t.id = d.transcript_id AND t.meeting_id = d.meeting_id\n"
        "JOIN deep_transcript_runs r ON r.meeting_id = d.meeting_id AND r.engine = d.engine\n"
        "LEFT JOIN transcript_edits e ON e.transcript_id = d.transcript_id\n"
        "WHERE d.meeting_id = ? AND COALESCE(e.hidden, 0) = 0");
    if (!st) return unexpected(st.error());
    st->bind(1, meeting_id);
    using Pair = std::pair<std::string, std::string>;
    return fetch_all<Pair>(*st, [](const Row& row) -> expected<Pair, DbError> {
        auto id = read_text(row, "transcript_id");
        if (!id) return unexpected(id.error());
        auto text = read_text(row, "text");
        if (!text) return unexpected(text.error());
        return Pair(std::move(*id), std::move(*text));
    });
}

// Opens no transaction itself: outside one, a failure of the second delete would leave a run that
// claims progress with its texts gone.
expected<void, DbError> DeepTranscriptsRepository::delete_deep_rows_of_meeting(
    Connection& conn, const std::string& meeting_id) {
    for (const char* sql : {"DELETE FROM deep_transcripts WHERE meeting_id = ?",
                            "DELETE FROM deep_transcript_runs WHERE meeting_id = ?"}) {
        if (auto r = execute(conn, sql, meeting_id); !r) return unexpected(r.error());
    }
    return {};
}

// Supplies the transaction the two deletes need. A meeting with nothing stored also succeeds.
expected<void, DbError> DeepTranscriptsRepository::clear(Pool& pool, const std::string& meeting_id) {
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    if (auto r = delete_deep_rows_of_meeting(tx->conn(), meeting_id); !r) return r;
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return {};
}

}  // namespace qv::database::repositories::deep_transcript
