#pragma once
// SummaryProcessesRepository: the state of each meeting's latest summary job and its report. A job
// is named by its meeting and its start instant: a finishing statement acts only on the pending row
// of that very job, so a superseded job never overwrites a newer one. A regeneration keeps the
// previous report as a backup, which a failed or cancelled regeneration puts back.
#include <cstdint>
#include <optional>
#include <string>

#include "database/models.hpp"
#include "database/pool.hpp"
#include "util/json.hpp"

namespace qv::database::repositories::summary {

inline constexpr const char* CANCELLED_ERROR = "Generation was cancelled by user";
inline constexpr const char* INTERRUPTED_ERROR = "Summary generation was interrupted. Generate the summary again.";

struct SummaryProcessesRepository {
    // Starts (or restarts) the meeting's job at `start_time`, which the job must keep and pass again.
    static expected<void, DbError> create_or_reset_process(Pool& pool, const std::string& meeting_id,
                                                           Instant start_time);
    // Each finishing operation: true when the job was still the meeting's pending job and was
    // finished; false, writing nothing, otherwise.
    static expected<bool, DbError> update_process_completed(Pool& pool, const std::string& meeting_id,
                                                            Instant start_time, const Json& result,
                                                            std::int64_t chunk_count, double processing_time);
    static expected<bool, DbError> update_process_failed(Pool& pool, const std::string& meeting_id,
                                                         const std::string& error, Instant start_time);
    static expected<bool, DbError> update_process_cancelled(Pool& pool, const std::string& meeting_id,
                                                            Instant start_time);
    // Stores a report saved from the UI. True when it was saved; false, writing nothing, when the
    // meeting or its summary row does not exist. A report saved while a job runs is what a failure or
    // cancellation of that job leaves in place.
    static expected<bool, DbError> update_meeting_summary(Pool& pool, const std::string& meeting_id,
                                                          const Json& summary);
    // Ends every job still pending as failed with INTERRUPTED_ERROR, putting back the report it
    // backed up: run when the database opens, before any job of this run can have started. The
    // number of rows ended.
    static expected<std::uint64_t, DbError> fail_interrupted_processes(Pool& pool);
    // The meeting's job row whatever its summary input ("SELECT * ... WHERE meeting_id = ?").
    static expected<std::optional<models::SummaryProcess>, DbError> get_process(Pool& pool,
                                                                                const std::string& meeting_id);
    // The meeting's job row when the meeting also has a summary input, else none.
    static expected<std::optional<models::SummaryProcess>, DbError> get_summary_data_for_meeting(
        Pool& pool, const std::string& meeting_id);
};

// The background text a user keeps for a meeting's report, one row per meeting at most.
struct MeetingSummaryContextRepository {
    // The meeting's context ("" without a row); none when the meeting does not exist.
    static expected<std::optional<std::string>, DbError> get_context(Pool& pool, const std::string& meeting_id);
    // Stores the text as given; false, writing nothing, when the meeting does not exist.
    static expected<bool, DbError> save_context(Pool& pool, const std::string& meeting_id,
                                                const std::string& context);
};

}  // namespace qv::database::repositories::summary
