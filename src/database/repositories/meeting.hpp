#pragma once
// MeetingsRepository: listing, opening, paging, renaming and deleting meetings. Every reader of lines
// returns the corrected line: the edited text, the speaker override, hidden lines left out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/models.hpp"
#include "database/pool.hpp"
#include "database/repositories/records.hpp"

namespace qv::database::repositories::meeting {

struct TranscriptPage {
    std::vector<models::Transcript> transcripts;
    std::int64_t total_count = 0;  // all visible lines of the meeting
};

// A visible line as the opened meeting shows it: the corrected text and speaker, the translation
// only when the line has a translated text (an absent warning flag counts as false).
MeetingTranscript to_meeting_transcript(models::Transcript&& line);

// The statements of a page read (the meeting id, then limit and offset, bound; the page that goes on
// from a known line binds that line's start time and rowid after them), for callers that look at how
// the database runs them.
extern const std::string TRANSCRIPT_COUNT_SQL;
extern const std::string TRANSCRIPT_PAGE_SQL;
extern const std::string TRANSCRIPT_PAGE_AFTER_SQL;

struct MeetingsRepository {
    // All meetings, newest first.
    static expected<std::vector<models::MeetingModel>, DbError> get_meetings(Pool& pool);
    // The same list as the meeting list shows it (id, title, creation time), newest first, handed to
    // `listed` row by row as it is read; a row that cannot be read ends it with its error.
    using ListedMeeting = std::function<void(std::string&& id, std::string&& title, Instant created_at)>;
    static expected<void, DbError> for_each_listed_meeting(Pool& pool, const ListedMeeting& listed);
    // The meeting with its visible lines; the row-not-found error when it does not exist.
    static expected<MeetingDetails, DbError> get_meeting(Pool& pool, const std::string& meeting_id);
    static expected<std::optional<models::MeetingModel>, DbError> get_meeting_metadata(
        Pool& pool, const std::string& meeting_id);
    // One page of visible lines by start time, then save order, and the count of all visible lines.
    // A page that starts where an earlier one of the same meeting ended (or a little after it) goes
    // on from that page's last line, so reading a long meeting page after page costs each page alike.
    static expected<TranscriptPage, DbError> get_meeting_transcripts_paginated(Pool& pool,
                                                                               const std::string& meeting_id,
                                                                               std::int64_t limit,
                                                                               std::int64_t offset);
    // The first saved meeting of a recording's folder (its folder_path exactly), if any.
    static expected<std::optional<models::MeetingModel>, DbError> find_meeting_of_folder(
        Pool& pool, const std::string& folder_path);
    // Whether a meeting row changed.
    static expected<bool, DbError> update_meeting_title(Pool& pool, const std::string& meeting_id,
                                                        const std::string& new_title);
    // The meeting's name in its summary input (transcript_chunks).
    static expected<void, DbError> update_meeting_name(Pool& pool, const std::string& meeting_id,
                                                       const std::string& new_name);
    // Renames the meeting after its report, in one transaction: the meeting's title and updated_at,
    // then its summary input's meeting_name. False, writing nothing, when the meeting is gone.
    static expected<bool, DbError> retitle_meeting(Pool& pool, const std::string& meeting_id,
                                                   const std::string& title);
    // Writes a new meetings row on the caller's connection (its transaction, when one is begun), created
    // and updated at `created_at`.
    static expected<void, DbError> insert_meeting(Connection& conn, const std::string& meeting_id,
                                                  const std::string& title, const std::string& created_at,
                                                  const std::optional<std::string>& folder_path);
    // Removes the meeting and everything that names it, all or nothing; false when it did not exist.
    static expected<bool, DbError> delete_meeting(Pool& pool, const std::string& meeting_id);
    static expected<bool, DbError> delete_meeting_with_transaction(Connection& conn,
                                                                   const std::string& meeting_id);
};

}  // namespace qv::database::repositories::meeting
