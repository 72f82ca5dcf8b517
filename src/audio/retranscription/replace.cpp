/*
 * Swaps a meeting's stored transcript rows for new ones inside the caller's transaction and
 * carries speakers and speaker corrections over by time. The old rows are loaded first, a
 * VoterIndex over them gives each new row its speaker, and coverage_refusal then checks that the
 * corrected intervals survive. Deletes and inserts come after that, so a refusal happens before
 * the first change. New rows and their votes are matched by index, so both lists must keep the
 * same length and order.
 */
#include "audio/retranscription/replace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "database/repositories/deep_transcript.hpp"
#include "database/repositories/speaker_override.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_edit.hpp"

namespace qv::audio::retranscription {
namespace {

using database::repositories::deep_transcript::DeepTranscriptsRepository;
using database::repositories::speaker_override::SpeakerOverridesRepository;
using database::repositories::transcript::TranscriptsRepository;
using database::repositories::transcript_edit::TranscriptEditsRepository;
using recording::StoredTranscriptSegment;

std::string db_text(const database::DbError& e) { return e.to_string(); }

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Labels such as "recording:unknown" count as no speaker. Rows stored without a winner get that
// label, so they do not vote in a later replacement either.
std::optional<std::string> usable_speaker(std::optional<std::string> label) {
    if (!label || label->empty() || ends_with(*label, ":unknown")) return std::nullopt;
    return label;
}

// A missing time reads as 0. A row without both times becomes [0, 0], which overlaps nothing and
// so gets no speaker.
std::pair<double, double> interval_of(const StoredTranscriptSegment& row) {
    return {row.audio_start_time.value_or(0.0), row.audio_end_time.value_or(0.0)};
}

expected<void, std::string> check_corrections_reliable(database::Connection& conn,
                                                       const std::string& meeting_id) {
    auto unreliable = SpeakerOverridesRepository::has_unreliable_correction(conn, meeting_id);
    if (!unreliable) return unexpected(db_text(unreliable.error()));
    if (*unreliable) return unexpected(std::string(UNRELIABLE_CORRECTION_REFUSAL));
    return {};
}

expected<std::vector<OldRow>, std::string> load_old_rows(database::Connection& conn,
                                                         const std::string& meeting_id) {
    auto lines = SpeakerOverridesRepository::timed_lines_with_speakers(conn, meeting_id);
    if (!lines) return unexpected(db_text(lines.error()));
    std::vector<OldRow> out;
    out.reserve(lines->size());
    for (auto& line : *lines)
        out.push_back(OldRow{usable_speaker(std::move(line.speaker)), line.start, line.end, line.corrected});
    return out;
}

}  // namespace

// Callers run this before the long transcription and again in the saving transaction, since the
// user may correct text in the meantime.
expected<void, std::string> ensure_unreviewed_transcript(database::Connection& conn,
                                                         const std::string& meeting_id) {
    auto corrected = TranscriptEditsRepository::meeting_has_text_corrections(conn, meeting_id);
    if (!corrected) return unexpected(db_text(corrected.error()));
    if (*corrected) return unexpected(std::string(TEXT_CORRECTIONS_REFUSAL));
    return {};
}

namespace {

// The old rows that can vote, on their voting intervals, sorted by start, with the running maximum
// of their ends, so that a new row only looks at the rows that can reach it.
class VoterIndex {
public:
    // The voters point into old_rows, so that vector must outlive the index and must not change
    // while it is in use.
    explicit VoterIndex(const std::vector<OldRow>& old_rows) {
        for (const auto& old : old_rows) {
            if (!old.speaker) continue;
            double os = old.start, oe = old.end;
            // A row without length could never overlap anything. One at 12 s with its end also at
            // 12 votes as [11.5, 12.5]. The negated comparison sends a NaN end down this path too.
            if (!(oe > os)) {
                os = old.start - POINT_ROW_HALF_WIDTH;
                oe = old.start + POINT_ROW_HALF_WIDTH;
            }
            if (std::isnan(os)) continue;  // votes nowhere; kept out of the sort
            voters_.push_back({os, oe, &old});
        }
        std::stable_sort(voters_.begin(), voters_.end(),
                         [](const Voter& a, const Voter& b) { return a.start < b.start; });
        // reach_ runs parallel to voters_. Sorted by start, the ends may still jump: ends 5, 3, 8
        // give reaches 5, 5, 8, which never fall and can be searched by bisection.
        double reach = -INFINITY;
        for (const auto& v : voters_) {
            if (v.end > reach) reach = v.end;  // a NaN end never raises it (and never votes)
            reach_.push_back(reach);
        }
    }

    // Adds up the overlap per speaker and takes the largest sum. With A on [0, 4] and B on [4,
    // 10], a new row [3, 6] gives A 1 s and B 2 s, so B wins. No overlap at all gives an empty
    // result, without speaker or correction.
    Carried vote(double start, double end) const {
        struct Totals {
            double all = 0;
            double corrected = 0;
        };
        std::map<std::string, Totals> by_speaker;  // byte order of the labels
        // Rows before `first` all end at or before `start`; rows from `last` on start at or after `end`.
        // A NaN bound skips nothing; the overlap test below decides then.
        std::size_t first = 0, last = voters_.size();
        if (!std::isnan(start))
            first = static_cast<std::size_t>(std::upper_bound(reach_.begin(), reach_.end(), start) -
                                             reach_.begin());
        if (!std::isnan(end))
            last = static_cast<std::size_t>(
                std::lower_bound(voters_.begin(), voters_.end(), end,
                                 [](const Voter& v, double e) { return v.start < e; }) -
                voters_.begin());
        for (std::size_t i = first; i < last; ++i) {
            const auto& v = voters_[i];
            const double overlap = std::min(v.end, end) - std::max(v.start, start);
            if (!(overlap > 0)) continue;  // also NaN
            auto& t = by_speaker[*v.row->speaker];
            t.all += overlap;
            if (v.row->corrected) t.corrected += overlap;
        }
        if (by_speaker.empty()) return {};
        const std::pair<const std::string, Totals>* winner = nullptr;
        double sum = 0;
        for (const auto& entry : by_speaker) {
            sum += entry.second.all;
            if (!winner || entry.second.all >= winner->second.all) winner = &entry;  // ties: the later label
        }
        const double corrected = winner->second.corrected;
        // The winner is carried as a correction if its corrected overlap is at least half of all
        // overlap: 2 s corrected of 3 s passes, as 4 >= 3. If just one speaker voted, a small
        // corrected share is enough, since the label is the same either way.
        const bool carried = corrected > 0 && (by_speaker.size() == 1 || 2 * corrected >= sum);
        return Carried{winner->first, carried};
    }

private:
    struct Voter {
        double start, end;
        const OldRow* row;
    };
    std::vector<Voter> voters_;
    std::vector<double> reach_;
};

}  // namespace

// Builds and sorts a new index on each call; for many new rows keep one VoterIndex, as the
// replacement does.
Carried vote_speaker(const std::vector<OldRow>& old_rows, double start, double end) {
    return VoterIndex(old_rows).vote(start, end);
}

// Walks along each corrected old row and follows how far the new rows cover it. For a correction
// to A on [10, 20], new rows [9, 14] and [14, 21] that both carry A as corrected move covered from
// 10 to 14 to 21, and the row passes. If the second began at 15, the gap would refuse the
// replacement with "near 10.0s".
std::optional<std::string> coverage_refusal(const std::vector<OldRow>& old_rows,
                                            const std::vector<StoredTranscriptSegment>& rows,
                                            const std::vector<Carried>& carried) {
    for (const auto& old : old_rows) {
        if (!old.corrected) continue;
        const double os = old.start, oe = old.end;
        std::vector<std::size_t> over;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto [ns, ne] = interval_of(rows[i]);
            // Strict on both sides: a new row that only touches the old one at an edge is not
            // checked against it.
            if (ns < oe && ne > os) over.push_back(i);
        }
        // The walk needs the new rows by start time, and the order of rows is not relied on.
        std::stable_sort(over.begin(), over.end(), [&](std::size_t a, std::size_t b) {
            return interval_of(rows[a]).first < interval_of(rows[b]).first;
        });
        bool faithful = std::isfinite(os) && std::isfinite(oe);
        double covered = os;
        for (std::size_t i : over) {
            if (!faithful) break;
            const auto [ns, ne] = interval_of(rows[i]);
            // One overlapping row with another speaker, or with the right speaker but not as a
            // correction, is enough to refuse, even if it reaches into the interval only a little.
            faithful = std::isfinite(ns) && std::isfinite(ne) && carried[i].corrected &&
                       carried[i].speaker == old.speaker && !(ns > covered + COVERAGE_TOLERANCE);
            // The maximum, because a short row may lie inside one that already reached further.
            covered = std::max(covered, ne);
        }
        if (faithful && covered + COVERAGE_TOLERANCE >= oe) continue;
        return fmt::format(
            "Enhance would lose or change a speaker correction near {:.1f}s. The existing transcript was "
            "preserved. Use Import audio for a separate transcription.",
            os);
    }
    return std::nullopt;
}

expected<void, std::string> replace_transcript_keeping_speakers(
    database::Transaction& tx, const std::string& meeting_id,
    const std::vector<StoredTranscriptSegment>& rows) {
    auto& conn = tx.connection();
    if (auto reliable = check_corrections_reliable(conn, meeting_id); !reliable) return reliable;
    auto old_rows = load_old_rows(conn, meeting_id);
    if (!old_rows) return unexpected(std::move(old_rows).error());

    // Built once for all new rows; old_rows is not touched again while the index points into it.
    const VoterIndex voters(*old_rows);
    std::vector<Carried> carried;
    carried.reserve(rows.size());
    for (const auto& row : rows) {
        const auto [start, end] = interval_of(row);
        carried.push_back(voters.vote(start, end));
    }
    // The last check before the deletes. From here on an error leaves a half-changed meeting that
    // only the caller's rollback restores.
    if (auto refusal = coverage_refusal(*old_rows, rows, carried)) return unexpected(std::move(*refusal));

    if (auto done = DeepTranscriptsRepository::delete_deep_rows_of_meeting(conn, meeting_id); !done)
        return unexpected(db_text(done.error()));
    if (auto done = SpeakerOverridesRepository::delete_corrections_of_meeting(conn, meeting_id); !done)
        return unexpected(db_text(done.error()));
    if (auto done = TranscriptsRepository::delete_lines_of_meeting(conn, meeting_id); !done)
        return unexpected(db_text(done.error()));

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string speaker = carried[i].speaker.value_or(UNKNOWN_SPEAKER_LABEL);
        const database::repositories::transcript::StoredLine line{
            row.id, row.text, row.timestamp, row.audio_start_time, row.audio_end_time, row.duration, speaker};
        if (auto done = TranscriptsRepository::insert_line(conn, meeting_id, line); !done)
            return unexpected(db_text(done.error()));
        // The line is inserted first, because the correction is stored under the new row's id. The
        // speaker test keeps the placeholder label from being stored as a correction.
        if (!carried[i].corrected || !carried[i].speaker) continue;
        if (auto done =
                SpeakerOverridesRepository::insert_carried_correction(conn, meeting_id, row.id, speaker);
            !done)
            return unexpected(db_text(done.error()));
    }
    return {};
}

}  // namespace qv::audio::retranscription
