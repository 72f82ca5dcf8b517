#pragma once
// The voice memory: people remembered by their voices across meetings, the meeting voiceprints that
// speaker identification stores, speaker naming, name suggestions and the people directory.
//
// Every operation answers its result or a plain failure text that callers pass on unchanged. Every
// value from a caller is bound; each write runs in one transaction that first checks that the
// meeting still exists (the voice-memory tables have no foreign key to `meetings`). Voiceprints stay
// in this database: nothing here exports them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::database::speaker_memory {

inline constexpr std::size_t VOICEPRINT_DIM = 256;
inline constexpr std::size_t VOICEPRINT_BYTES = VOICEPRINT_DIM * 4;
inline constexpr std::int64_t PRINTS_PER_PERSON = 8;
inline constexpr float MIN_SCORE = 0.8f;
inline constexpr float MIN_MARGIN = 0.05f;

inline constexpr const char* MEETING_DELETED = "The meeting was deleted; speaker data was not saved.";
inline constexpr const char* INVALID_VOICEPRINT = "Invalid voiceprint";
inline constexpr const char* UNKNOWN_ANSWER = "Unknown answer";
inline constexpr const char* NAME_REQUIRED = "A name is required";

struct Suggestion {
    std::string speaker;
    std::string person_id;
    std::string display_name;
    bool is_me = false;

    QV_FIELDS(Suggestion, QV_FIELD(speaker), QV_FIELD(person_id), QV_FIELD(display_name), QV_FIELD(is_me))
};

struct Person {
    std::string id;
    std::string display_name;
    bool is_me = false;
    std::int64_t voiceprints = 0;

    QV_FIELDS(Person, QV_FIELD(id), QV_FIELD(display_name), QV_FIELD(is_me), QV_FIELD(voiceprints))
};

struct PersonMeeting {
    std::string meeting_id;
    std::string title;
    std::string created_at;
    double seconds = 0;

    QV_FIELDS(PersonMeeting, QV_FIELD(meeting_id), QV_FIELD(title), QV_FIELD(created_at), QV_FIELD(seconds))
};

struct MaybeMeeting {
    std::string meeting_id;
    std::string title;
    std::string created_at;

    QV_FIELDS(MaybeMeeting, QV_FIELD(meeting_id), QV_FIELD(title), QV_FIELD(created_at))
};

struct PersonOverview {
    std::optional<std::string> person_id;
    std::string display_name;
    bool is_me = false;
    std::int64_t voiceprints = 0;
    std::vector<PersonMeeting> meetings;
    std::vector<MaybeMeeting> maybe;
    std::optional<std::string> last_seen;
    double total_seconds = 0;

    QV_FIELDS(PersonOverview, QV_FIELD(person_id), QV_FIELD(display_name), QV_FIELD(is_me),
              QV_FIELD(voiceprints), QV_FIELD(meetings), QV_FIELD(maybe), QV_FIELD(last_seen),
              QV_FIELD(total_seconds))
};

// One meeting voiceprint to store.
struct MeetingPrint {
    std::string speaker;
    std::string model;
    std::vector<float> embedding;
    float seconds = 0;
    bool was_mic = false;
};

// Every key, absent values and non-finite numbers null.
inline Json to_json(const Suggestion& s) { return fields::to_json(s); }
inline Json to_json(const Person& p) { return fields::to_json(p); }
inline Json to_json(const PersonOverview& p) { return fields::to_json(p); }

// 256 finite values scaled to unit length, else INVALID_VOICEPRINT.
expected<std::vector<float>, std::string> normalized(const std::vector<float>& values);
// The name, trimmed and lower-cased (Unicode), is "me" or "moi".
bool is_me_name(std::string_view name);
// Inside the caller's transaction: MEETING_DELETED when the meeting row is gone.
expected<void, std::string> require_meeting(Connection& conn, const std::string& meeting_id);

// The voiceprint blob: 256 little-endian 32-bit floats.
std::vector<std::uint8_t> encode_blob(const std::vector<float>& values);
std::optional<std::vector<float>> decode_blob(const std::vector<std::uint8_t>& blob);

// Stores (or, for a blank name, removes) the speaker's name; a non-empty name lifts its opt-out.
expected<void, std::string> name_speaker(Pool& pool, const std::string& meeting_id, const std::string& speaker,
                                         const std::string& display_name);
// Copies the speaker's meeting voiceprint to the person of that name (created on first use), keeping
// the person's 8 newest prints of that model.
expected<void, std::string> remember_name(Pool& pool, const std::string& meeting_id, const std::string& speaker,
                                          const std::string& display_name);
// Replaces the meeting's voiceprints (none for opted-out speakers).
expected<void, std::string> store_meeting_prints(Pool& pool, const std::string& meeting_id,
                                                 const std::vector<MeetingPrint>& prints);
// store_meeting_prints, then remember_name for every named speaker of the meeting.
expected<void, std::string> remember_meeting(Pool& pool, const std::string& meeting_id,
                                             const std::vector<MeetingPrint>& prints);

// The chosen person of scored candidates, in 32-bit arithmetic.
std::optional<std::string> decide(const std::vector<std::pair<std::string, float>>& candidates, float min_score,
                                  float min_margin);
expected<std::vector<Suggestion>, std::string> suggestions_with(Pool& pool, const std::string& meeting_id,
                                                                float min_score, float min_margin);
expected<std::vector<Suggestion>, std::string> suggestions(Pool& pool, const std::string& meeting_id);
expected<void, std::string> record_feedback(Pool& pool, const std::string& meeting_id, const std::string& speaker,
                                            const std::string& person_id, const std::string& verdict);

expected<std::vector<Person>, std::string> list_people(Pool& pool);
expected<std::vector<PersonOverview>, std::string> people_overview(Pool& pool);
expected<void, std::string> rename_everywhere(Pool& pool, const std::string& old_name, const std::string& new_name);
expected<void, std::string> forget_person(Pool& pool, const std::string& person_id);

}  // namespace qv::database::speaker_memory
