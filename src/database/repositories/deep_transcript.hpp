#pragma once
// DeepTranscriptsRepository: the second-pass ("deep") texts stored beside the live lines, the
// per-meeting run of that pass, and distribute_window_text, which splits one window's new text over
// the live lines the window covers.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/pool.hpp"
#include "database/repositories/deep_transcript_rows.hpp"

namespace qv::database::repositories::deep_transcript {

inline constexpr const char* TRANSCRIPT_CHANGED =
    "The meeting transcript changed during the Deep pass; start it again.";

// The text a finished window gives one live line.
struct WindowPiece {
    std::string transcript_id;
    std::string text;
};

struct DeepTranscriptsRepository {
    // Opens or resumes the meeting's run with `engine`; texts of another engine are dropped. The
    // row-not-found error when the meeting does not exist.
    static expected<void, DbError> begin_run(Pool& pool, const std::string& meeting_id,
                                             const std::string& engine, double total_seconds);
    static expected<std::optional<DeepTranscriptRun>, DbError> run(Pool& pool, const std::string& meeting_id);
    static expected<void, DbError> set_status(Pool& pool, const std::string& meeting_id,
                                              const std::string& status,
                                              const std::optional<std::string>& error);
    // Visible lines with both times, by start time; with `only_pending`, only those without a deep text.
    static expected<std::vector<LiveLine>, DbError> load_lines(Pool& pool, const std::string& meeting_id,
                                                               bool only_pending);
    static expected<std::vector<LiveLine>, DbError> all_lines(Pool& pool, const std::string& meeting_id);
    // Stores the window's pieces and the run's progress together, or nothing (TRANSCRIPT_CHANGED when
    // a line is gone or the run's engine changed).
    static expected<void, DbError> store_window(Pool& pool, const std::string& meeting_id,
                                                const std::string& engine,
                                                const std::vector<WindowPiece>& pieces,
                                                double covered_seconds);
    // (line id, text) of the run's deep texts; a user edit wins; hidden lines are left out.
    static expected<std::vector<std::pair<std::string, std::string>>, DbError> texts(
        Pool& pool, const std::string& meeting_id);
    // Removes the meeting's deep texts and its run on the caller's connection (its transaction).
    static expected<void, DbError> delete_deep_rows_of_meeting(Connection& conn,
                                                               const std::string& meeting_id);
    static expected<void, DbError> clear(Pool& pool, const std::string& meeting_id);
};

// Splits `window_text` over lines weighted by their own word counts, cutting at a sentence end near
// each proportional cut; every word goes to exactly one line, in order.
std::vector<std::string> distribute_window_text(const std::vector<std::string>& line_texts,
                                                const std::string& window_text);

}  // namespace qv::database::repositories::deep_transcript
