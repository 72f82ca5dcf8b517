#pragma once
// TranscriptEditsRepository: the user's corrections of transcript lines, kept beside the engine's
// lines (one transcript_edits row per corrected line; deleting the row undoes the correction).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::database::repositories::transcript_edit {

struct TranscriptEdit {
    std::string transcript_id;
    std::string meeting_id;
    std::optional<std::string> edited_text;
    bool hidden = false;
    std::optional<std::string> original_text;

    QV_FIELDS(TranscriptEdit, QV_FIELD(transcript_id), QV_FIELD(meeting_id), QV_FIELD(edited_text),
              QV_FIELD(hidden), QV_FIELD(original_text))
};

// The row with its columns as keys, absent texts null.
inline Json to_json(const TranscriptEdit& edit) { return fields::to_json(edit); }

struct TranscriptEditsRepository {
    // The meeting's edit rows, in no particular order.
    // Whether the meeting has any transcript_edits row (also a hidden line), on the caller's connection.
    static expected<bool, DbError> meeting_has_text_corrections(Connection& conn,
                                                                const std::string& meeting_id);
    static expected<std::vector<TranscriptEdit>, DbError> list(Pool& pool, const std::string& meeting_id);
    // Stores the text (trimmed of Unicode white space) as the line's wording. The first edit of a
    // line records the engine's text; later ones change only the wording. A line that is not in the
    // meeting is ignored.
    static expected<void, DbError> set_text(Pool& pool, const std::string& meeting_id,
                                            const std::string& transcript_id, const std::string& text);
    // Hides or shows the lines, all or none; the number of lines of the meeting written.
    static expected<std::uint64_t, DbError> set_hidden(Pool& pool, const std::string& meeting_id,
                                                       const std::vector<std::string>& transcript_ids,
                                                       bool hidden);
    // Removes the lines' edit rows, all or none; the number removed.
    static expected<std::uint64_t, DbError> revert(Pool& pool, const std::string& meeting_id,
                                                   const std::vector<std::string>& transcript_ids);
};

}  // namespace qv::database::repositories::transcript_edit
