/*
 * Remembers voices across meetings and uses them to suggest who an unnamed speaker is.
 * store_meeting_prints keeps a meeting's voiceprints by speaker, remember_name copies one of them
 * to a person once the speaker has a name, and suggestions_with compares the prints of unnamed
 * speakers with those people have from other meetings. people_overview joins names, prints and
 * suggestions into one directory. People and typed names are tied by display name under NOCASE,
 * not by an id, and an opt-out row keeps a speaker's voice from being stored until the speaker is
 * named again.
 */
#include "database/speaker_memory.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "database/repositories/common.hpp"
#include "util/unicode.hpp"

namespace qv::database::speaker_memory {

namespace {

using repositories::execute;

std::string err(const DbError& e) { return e.to_string(); }

// Runs a query with its values bound and hands every row to `each`.
template <class Each, class... Args>
expected<void, std::string> for_each_row(Connection& conn, std::string_view sql, Each each, const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return unexpected(err(st.error()));
    st->bind_all(args...);
    // A false step marks the end of the rows, so a query without rows succeeds and `each` is not
    // called: callers must preset whatever the callback would fill in. Rows handed over before a
    // failing step are not taken back.
    for (;;) {
        auto r = st->step();
        if (!r) return unexpected(err(r.error()));
        if (!*r) return {};
        each(st->row());
    }
}

template <class... Args>
expected<std::uint64_t, std::string> run(Connection& conn, std::string_view sql, const Args&... args) {
    auto r = execute(conn, sql, args...);
    if (!r) return unexpected(err(r.error()));
    return *r;
}

expected<PooledConnection, std::string> acquire(Pool& pool) {
    auto c = pool.acquire();
    if (!c) return unexpected(err(c.error()));
    return std::move(*c);
}

// Runs `body` on a connection of the pool inside one transaction, committed when the body succeeds
// and rolled back when it fails.
template <class Body>
expected<void, std::string> in_transaction(Pool& pool, Body body) {
    auto conn = acquire(pool);
    if (!conn) return unexpected(conn.error());
    auto& c = conn->get();
    // `conn` is declared before `tx`, so on any return the transaction ends first and only then
    // does the connection go back to the pool. An early return leaves `tx` without a commit, and
    // its going out of scope does the rollback.
    auto tx = Transaction::begin(c);
    if (!tx) return unexpected(err(tx.error()));
    if (auto r = body(c); !r) return r;
    if (auto cm = tx->commit(); !cm) return unexpected(err(cm.error()));
    return {};
}

// The same for a change to one meeting: a meeting deleted meanwhile fails it with MEETING_DELETED.
template <class Body>
expected<void, std::string> in_meeting_transaction(Pool& pool, const std::string& meeting_id, Body body) {
    return in_transaction(pool, [&](Connection& c) -> expected<void, std::string> {
        // The check shares the transaction with the body, so the meeting cannot disappear between
        // the two.
        if (auto r = require_meeting(c, meeting_id); !r) return r;
        return body(c);
    });
}

// True while upper-casing would still change something: "anna" and "Anna" give true, "ANNA" and
// "123" give false. chosen_form uses it to settle ties.
bool changes_when_upper_cased(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString upper = u;
    upper.toUpper();
    return upper != u;
}

// Lower-cases all of Unicode, so "Élodie" and "élodie" share a key although NOCASE holds them
// apart. entry_for relies on this difference.
std::string directory_key(std::string_view name) { return unicode::to_lower_unicode(name); }

// SQLite's NOCASE: ASCII letters only.
bool nocase_equal(std::string_view a, std::string_view b) {
    // Folding ASCII does not alter the length, so strings of different sizes cannot match. The
    // bytes of non-ASCII letters are compared as they are, hence "Anna" equals "ANNA" but "Élodie"
    // differs from "élodie".
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// A person is kept while a voice or a name in some meeting stands for them. Renaming or clearing a
// speaker can take the last of both away; such a person would show on the people page with nothing
// behind them and no way to remove them, and would still be offered as a known name.
expected<void, std::string> drop_people_left_empty(Connection& conn) {
    constexpr const char* EMPTY =
        "SELECT p.id FROM people p\n"
        "WHERE NOT EXISTS (SELECT 1 FROM voiceprints v WHERE v.person_id = p.id)\n"
        "  AND NOT EXISTS (SELECT 1 FROM speaker_names n\n"
        "                  WHERE n.display_name = p.display_name COLLATE NOCASE)";
    // The feedback rows must go first: the subquery finds the empty people through their own rows,
    // and once those are deleted it would no longer return the ids whose feedback has to go.
    // Neither statement touches voiceprints or speaker_names, so both select the same people.
    for (std::string_view target :
         {"DELETE FROM speaker_suggestion_feedback WHERE person_id IN (", "DELETE FROM people WHERE id IN ("})
        if (auto r = run(conn, std::string(target) + EMPTY + ")"); !r) return unexpected(r.error());
    return {};
}

}  // namespace

// Scales a print to length 1, so that the dot product of two results is their cosine similarity,
// which is what suggestions_with takes as the score. A print with 3 and 4 in two places and zeros
// elsewhere has norm 5 and gets 0.6 and 0.8 there. A wrong size or a NaN or infinite value is
// refused.
expected<std::vector<float>, std::string> normalized(const std::vector<float>& values) {
    if (values.size() != VOICEPRINT_DIM) return unexpected(std::string(INVALID_VOICEPRINT));
    float sum = 0.0f;
    for (float v : values) {
        if (!std::isfinite(v)) return unexpected(std::string(INVALID_VOICEPRINT));
        sum += v * v;
    }
    const float norm = std::sqrt(sum);
    // A zero or nearly zero print has no direction to compare, and dividing by its norm would give
    // NaN or huge values.
    if (!(norm > 1e-6f)) return unexpected(std::string(INVALID_VOICEPRINT));
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] / norm;
    return out;
}

// The whole name has to match after trimming and lower-casing: " ME " and "Moi" do, "Me too" does
// not.
bool is_me_name(std::string_view name) {
    const auto lower = unicode::to_lower_unicode(unicode::trim_unicode(name));
    return lower == "me" || lower == "moi";
}

// Protects a later write only when both run in the same transaction, as in in_meeting_transaction;
// on its own, the answer may be out of date as soon as it is returned.
expected<void, std::string> require_meeting(Connection& conn, const std::string& meeting_id) {
    bool exists = false;
    auto r = for_each_row(
        conn, "SELECT EXISTS(SELECT 1 FROM meetings WHERE id = ?)",
        [&](const Row& row) { exists = row.int64(0) != 0; }, meeting_id);
    if (!r) return r;
    if (!exists) return unexpected(std::string(MEETING_DELETED));
    return {};
}

// Stores each float as the four bytes of its bit pattern, lowest byte first, whatever the byte
// order of the machine. 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F. decode_blob reads
// the same order, so the two must change together, and blobs already stored would need converting.
std::vector<std::uint8_t> encode_blob(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return out;
}

// The length is the only check. A blob of another size gives nullopt rather than an error, and
// suggestions_with then passes over that print while the rest still count.
std::optional<std::vector<float>> decode_blob(const std::vector<std::uint8_t>& blob) {
    if (blob.size() != VOICEPRINT_BYTES) return std::nullopt;
    std::vector<float> out(VOICEPRINT_DIM);
    for (std::size_t i = 0; i < VOICEPRINT_DIM; ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

expected<void, std::string> name_speaker(Pool& pool, const std::string& meeting_id, const std::string& speaker,
                                         const std::string& display_name) {
    // White space alone counts as an empty name, and an empty name clears the entry. Only the
    // typed name and the opt-out change here; people and their voiceprints follow when
    // remember_name is called.
    const std::string name(unicode::trim_unicode(display_name));
    return in_meeting_transaction(pool, meeting_id, [&](Connection& c) -> expected<void, std::string> {
        if (!name.empty()) {
            auto r = run(c,
                         "INSERT INTO speaker_names (meeting_id, speaker, display_name) VALUES (?, ?, ?)\n"
                         "ON CONFLICT(meeting_id, speaker) DO UPDATE SET display_name = excluded.display_name",
                         meeting_id, speaker, name);
            if (!r) return unexpected(r.error());
            // Typing a name lifts an opt-out left by forget_person, so the speaker's voice may be
            // stored again. Clearing a name, in the other branch, leaves the opt-out in place.
            r = run(c, "DELETE FROM speaker_memory_opt_out WHERE meeting_id = ? AND speaker = ?", meeting_id,
                    speaker);
            if (!r) return unexpected(r.error());
        } else {
            auto r = run(c, "DELETE FROM speaker_names WHERE meeting_id = ? AND speaker = ?", meeting_id, speaker);
            if (!r) return unexpected(r.error());
        }
        return {};
    });
}

expected<void, std::string> remember_name(Pool& pool, const std::string& meeting_id, const std::string& speaker,
                                          const std::string& display_name) {
    const std::string name(unicode::trim_unicode(display_name));
    return in_meeting_transaction(pool, meeting_id, [&](Connection& c) -> expected<void, std::string> {
        // An opt-out ends the call as a success before any person or print is touched. For a
        // speaker who was forgotten and is now named again, name_speaker therefore has to run
        // first, as it removes the opt-out.
        bool opted_out = false;
        if (auto r = for_each_row(
                c, "SELECT EXISTS(SELECT 1 FROM speaker_memory_opt_out WHERE meeting_id = ? AND speaker = ?)",
                [&](const Row& row) { opted_out = row.int64(0) != 0; }, meeting_id, speaker);
            !r)
            return r;
        if (opted_out) return {};  // nothing was written
        // The speaker's earlier print goes whatever the new name is: after a renaming, that voice
        // must no longer count for the person it was stored under. For an empty name this is the
        // whole job, apart from removing a person who has nothing left.
        if (auto r = run(c, "DELETE FROM voiceprints WHERE meeting_id = ? AND speaker = ?", meeting_id, speaker); !r)
            return unexpected(r.error());
        if (name.empty()) {
            if (auto r = drop_people_left_empty(c); !r) return r;
            return {};
        }
        std::optional<std::string> person;
        if (auto r = for_each_row(
                c, "SELECT id FROM people WHERE display_name = ? COLLATE NOCASE",
                [&](const Row& row) {
                    if (!person) person = row.text(0);
                },
                name);
            !r)
            return r;
        // Only a new person gets is_me and a spelling from the name given here. An existing one,
        // found under NOCASE, keeps both: naming a speaker "anna" leaves the person "Anna" as it
        // is.
        if (!person) {
            person = repositories::new_uuid_v4();
            auto r = run(c, "INSERT INTO people (id, display_name, is_me) VALUES (?, ?, ?)", *person, name,
                         std::int64_t{is_me_name(name) ? 1 : 0});
            if (!r) return unexpected(r.error());
        }
        struct Print {
            std::string model;
            std::vector<std::uint8_t> embedding;
            double seconds;
        };
        std::optional<Print> print;
        if (auto r = for_each_row(
                c, "SELECT model, embedding, seconds FROM meeting_voiceprints WHERE meeting_id = ? AND speaker = ?",
                [&](const Row& row) {
                    if (!print) print = Print{row.text(0), row.blob(1), row.real(2)};
                },
                meeting_id, speaker);
            !r)
            return r;
        // Without a stored print for this speaker, the person is still found or made, only with no
        // voice added. remember_meeting supplies it later by storing the prints and calling this
        // method again for each name.
        if (print) {
            auto r = run(c,
                         "INSERT INTO voiceprints (person_id, meeting_id, speaker, model, embedding, seconds)\n"
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         *person, meeting_id, speaker, print->model, std::span<const std::uint8_t>(print->embedding),
                         print->seconds);
            if (!r) return unexpected(r.error());
            // Keeps the person's newest PRINTS_PER_PERSON prints of this model, judged by the
            // highest ids; prints of other models are not counted. It runs after the insert so
            // that the new print is included: if the limit were 3, the ids 4, 7, 9 and 12 would
            // lose 4.
            r = run(c,
                    "DELETE FROM voiceprints WHERE person_id = ? AND model = ? AND id NOT IN (\n"
                    "    SELECT id FROM voiceprints WHERE person_id = ? AND model = ? ORDER BY id DESC LIMIT ?)",
                    *person, print->model, *person, print->model, PRINTS_PER_PERSON);
            if (!r) return unexpected(r.error());
        }
        if (auto r = run(c, "UPDATE people SET updated_at = datetime('now') WHERE id = ?", *person); !r)
            return unexpected(r.error());
        // Catches the person who lost their last print to the delete above. It also applies to the
        // person just made: with no print stored and no matching row in speaker_names they would
        // be removed again at once, so the typed name should be saved before this method is
        // called.
        if (auto r = drop_people_left_empty(c); !r) return r;
        return {};
    });
}

expected<void, std::string> store_meeting_prints(Pool& pool, const std::string& meeting_id,
                                                 const std::vector<MeetingPrint>& prints) {
    // Every print is checked and encoded before the transaction opens, so one bad embedding fails
    // the call while the meeting's old prints are still in place. blobs[i] belongs to prints[i].
    std::vector<std::vector<std::uint8_t>> blobs;
    blobs.reserve(prints.size());
    for (const auto& p : prints) {
        auto n = normalized(p.embedding);
        if (!n) return unexpected(n.error());
        blobs.push_back(encode_blob(*n));
    }
    return in_meeting_transaction(pool, meeting_id, [&](Connection& c) -> expected<void, std::string> {
        // The new set replaces the old one as a whole, so an empty `prints` just clears the
        // meeting. The copies that people hold in voiceprints are not part of this step.
        if (auto r = run(c, "DELETE FROM meeting_voiceprints WHERE meeting_id = ?", meeting_id); !r)
            return unexpected(r.error());
        for (std::size_t i = 0; i < prints.size(); ++i) {
            const auto& p = prints[i];
            // Selecting the values under a condition makes the insert write no row for an
            // opted-out speaker, without failing the others. That is why the meeting and the
            // speaker are bound twice, once for the row and once for the check.
            auto r = run(c,
                         "INSERT INTO meeting_voiceprints (meeting_id, speaker, model, embedding, seconds, was_mic)\n"
                         "SELECT ?, ?, ?, ?, ?, ?\n"
                         "WHERE NOT EXISTS (SELECT 1 FROM speaker_memory_opt_out WHERE meeting_id = ? AND speaker = ?)",
                         meeting_id, p.speaker, p.model, std::span<const std::uint8_t>(blobs[i]),
                         static_cast<double>(p.seconds), std::int64_t{p.was_mic ? 1 : 0}, meeting_id, p.speaker);
            if (!r) return unexpected(r.error());
        }
        return {};
    });
}

expected<void, std::string> remember_meeting(Pool& pool, const std::string& meeting_id,
                                             const std::vector<MeetingPrint>& prints) {
    // The prints have to be stored first because remember_name reads them back from
    // meeting_voiceprints. Storing and each name commit separately, so an error partway leaves the
    // earlier steps done; the call can be repeated, since each step replaces what it wrote before.
    if (auto r = store_meeting_prints(pool, meeting_id, prints); !r) return r;
    std::vector<std::pair<std::string, std::string>> names;
    {
        // The inner block returns this connection to the pool before the loop, where remember_name
        // acquires its own. Keeping it would take two connections at a time and could leave a
        // small pool with none to give.
        auto conn = acquire(pool);
        if (!conn) return unexpected(conn.error());
        auto r = for_each_row(
            conn->get(), "SELECT speaker, display_name FROM speaker_names WHERE meeting_id = ?",
            [&](const Row& row) { names.emplace_back(row.text(0), row.text(1)); }, meeting_id);
        if (!r) return r;
    }
    for (const auto& [key, name] : names) {
        if (auto r = remember_name(pool, meeting_id, key, name); !r) return r;
    }
    return {};
}

std::optional<std::string> decide(const std::vector<std::pair<std::string, float>>& candidates, float min_score,
                                  float min_margin) {
    for (const auto& c : candidates)
        if (!std::isfinite(c.second)) return std::nullopt;
    if (candidates.empty()) return std::nullopt;
    auto sorted = candidates;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const float best = sorted[0].second;
    // A lone candidate is measured against 0, so its own score must reach min_margin as well. A
    // negative runner-up widens the lead: 0.3 against -0.1 gives 0.4.
    const float runner_up = sorted.size() > 1 ? sorted[1].second : 0.0f;
    const float margin = best - runner_up;
    if (best >= min_score && margin >= min_margin) return sorted[0].first;
    return std::nullopt;
}

// Reads the unnamed speakers, the people named here, the answers given and the other meetings'
// prints, then scores each unnamed speaker against the people and thins out the result until a
// person is offered for one speaker at most. It writes nothing, so the same data and thresholds
// give the same suggestions.
expected<std::vector<Suggestion>, std::string> suggestions_with(Pool& pool, const std::string& meeting_id,
                                                                float min_score, float min_margin) {
    auto conn = acquire(pool);
    if (!conn) return unexpected(conn.error());
    auto& c = conn->get();
    struct Unnamed {
        std::string speaker, model;
        std::vector<std::uint8_t> blob;
    };
    std::vector<Unnamed> unnamed;
    if (auto r = for_each_row(
            c,
            "SELECT mv.speaker, mv.model, mv.embedding FROM meeting_voiceprints mv\n"
            "WHERE mv.meeting_id = ? AND NOT EXISTS (\n"
            "    SELECT 1 FROM speaker_names n WHERE n.meeting_id = mv.meeting_id AND n.speaker = mv.speaker)\n"
            "ORDER BY mv.speaker",
            [&](const Row& row) { unnamed.push_back({row.text(0), row.text(1), row.blob(2)}); }, meeting_id);
        !r)
        return unexpected(r.error());
    std::vector<std::string> named_persons;
    if (auto r = for_each_row(
            c,
            "SELECT p.id FROM people p WHERE EXISTS (\n"
            "    SELECT 1 FROM speaker_names n WHERE n.meeting_id = ? AND n.display_name = p.display_name COLLATE "
            "NOCASE)",
            [&](const Row& row) { named_persons.push_back(row.text(0)); }, meeting_id);
        !r)
        return unexpected(r.error());
    // The verdict is not read: "rejected" and "dismissed" both keep the person from being offered
    // again for that speaker of this meeting. Other speakers are not affected.
    std::vector<std::pair<std::string, std::string>> answered;
    if (auto r = for_each_row(
            c, "SELECT speaker, person_id FROM speaker_suggestion_feedback WHERE meeting_id = ?",
            [&](const Row& row) { answered.emplace_back(row.text(0), row.text(1)); }, meeting_id);
        !r)
        return unexpected(r.error());
    struct GalleryRow {
        std::string person_id, display_name;
        bool is_me;
        std::string model;
        std::optional<std::vector<float>> print;
    };
    std::vector<GalleryRow> gallery;
    // Prints taken from this meeting are left out, so a person is suggested only on the strength
    // of other meetings. People without any such print do not appear in the gallery at all.
    if (auto r = for_each_row(
            c,
            "SELECT p.id, p.display_name, p.is_me, v.model, v.embedding FROM voiceprints v\n"
            "JOIN people p ON p.id = v.person_id WHERE v.meeting_id <> ?",
            [&](const Row& row) {
                gallery.push_back({row.text(0), row.text(1), row.int64(2) != 0, row.text(3), decode_blob(row.blob(4))});
            },
            meeting_id);
        !r)
        return unexpected(r.error());

    struct Record {
        std::string speaker;
        float score;
        std::string person_id;
    };
    std::vector<Record> records;
    for (const auto& u : unnamed) {
        auto mine = decode_blob(u.blob);
        if (!mine) continue;
        std::map<std::string, float> best;
        for (const auto& g : gallery) {
            // Only prints of the same model are compared, since embeddings of different models do
            // not share a space. A gallery print that failed to decode is passed over too.
            if (g.model != u.model || !g.print) continue;
            float dot = 0.0f;
            for (std::size_t i = 0; i < VOICEPRINT_DIM; ++i) dot += (*mine)[i] * (*g.print)[i];
            // A person counts by their best single print, not by an average: products of 0.4 and
            // 0.7 give 0.7. The entry starts at the lowest float so that the first real product
            // replaces it, even a negative one. A NaN product leaves it alone; stored as a score,
            // it would make decide refuse all candidates.
            auto [it, fresh] = best.try_emplace(g.person_id, std::numeric_limits<float>::lowest());
            if (!std::isnan(dot)) it->second = std::max(it->second, dot);
        }
        std::vector<std::pair<std::string, float>> candidates(best.begin(), best.end());
        auto chosen = decide(candidates, min_score, min_margin);
        if (!chosen) continue;
        // These two filters come after the decision, so a person already named here or already
        // answered still takes part in the scoring. If they win, the speaker gets no suggestion;
        // the runner-up does not move up into their place.
        if (std::find(named_persons.begin(), named_persons.end(), *chosen) != named_persons.end()) continue;
        if (std::find(answered.begin(), answered.end(), std::make_pair(u.speaker, *chosen)) != answered.end())
            continue;
        records.push_back({u.speaker, best[*chosen], *chosen});
    }
    // With the highest score first, the loop below leaves a person to the speaker who matches
    // best. If two speakers match the same person at 0.7 and 0.9, the one with 0.9 keeps the
    // suggestion and the other gets none.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.score > b.score; });
    std::vector<Suggestion> out;
    for (const auto& r : records) {
        if (std::any_of(out.begin(), out.end(), [&](const Suggestion& s) { return s.person_id == r.person_id; }))
            continue;
        // The search cannot come up empty, because every chosen id was taken from a gallery row,
        // so `g` is used without a check.
        auto g = std::find_if(gallery.begin(), gallery.end(),
                              [&](const GalleryRow& row) { return row.person_id == r.person_id; });
        out.push_back({r.speaker, r.person_id, g->display_name, g->is_me});
    }
    std::stable_sort(out.begin(), out.end(), [](const Suggestion& a, const Suggestion& b) { return a.speaker < b.speaker; });
    return out;
}

expected<std::vector<Suggestion>, std::string> suggestions(Pool& pool, const std::string& meeting_id) {
    return suggestions_with(pool, meeting_id, MIN_SCORE, MIN_MARGIN);
}

expected<void, std::string> record_feedback(Pool& pool, const std::string& meeting_id, const std::string& speaker,
                                            const std::string& person_id, const std::string& verdict) {
    // Other verdicts are refused before a connection is taken. A second answer for the same
    // speaker and person overwrites the first.
    if (verdict != "rejected" && verdict != "dismissed") return unexpected(std::string(UNKNOWN_ANSWER));
    return in_meeting_transaction(pool, meeting_id, [&](Connection& c) -> expected<void, std::string> {
        auto r = run(c,
                     "INSERT INTO speaker_suggestion_feedback (meeting_id, speaker, person_id, verdict)\n"
                     "VALUES (?, ?, ?, ?)\n"
                     "ON CONFLICT(meeting_id, speaker, person_id) DO UPDATE SET verdict = excluded.verdict",
                     meeting_id, speaker, person_id, verdict);
        if (!r) return unexpected(r.error());
        return {};
    });
}

expected<std::vector<Person>, std::string> list_people(Pool& pool) {
    auto conn = acquire(pool);
    if (!conn) return unexpected(conn.error());
    std::vector<Person> out;
    // Counting in a subquery rather than a join keeps people without any voiceprint in the list,
    // with a count of 0.
    auto r = for_each_row(conn->get(),
                          "SELECT p.id, p.display_name, p.is_me,\n"
                          "       (SELECT COUNT(*) FROM voiceprints v WHERE v.person_id = p.id) AS voiceprints\n"
                          "FROM people p ORDER BY p.display_name COLLATE NOCASE",
                          [&](const Row& row) {
                              out.push_back({row.text(0), row.text(1), row.int64(2) != 0, row.int64(3)});
                          });
    if (!r) return unexpected(r.error());
    return out;
}

namespace {

// A name typed for a speaker of a meeting, with the meeting it was typed in.
struct TypedName {
    std::string name, meeting_id, speaker, title, created_at;
};

// (meeting, speaker key) -> seconds spoken, the speaker key being the override where one was made.
using TalkTimes = std::map<std::pair<std::string, std::string>, double>;

// One entry of the directory under construction, with the directory key it is grouped by.
struct OverviewEntry {
    std::string key;
    PersonOverview view;
};

// Written forms per directory key, in first-seen order, with their counts.
using WrittenForms = std::unordered_map<std::string, std::vector<std::pair<std::string, int>>>;

expected<void, std::string> read_typed_names(Pool& pool, std::vector<TypedName>& typed, TalkTimes& talk) {
    auto conn = acquire(pool);
    if (!conn) return unexpected(conn.error());
    auto& c = conn->get();
    auto r =
        for_each_row(c,
                     "SELECT n.display_name, n.meeting_id, n.speaker, m.title, m.created_at\n"
                     "FROM speaker_names n JOIN meetings m ON m.id = n.meeting_id\n"
                     "WHERE trim(n.display_name) <> ''",
                     [&](const Row& row) {
                         typed.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)});
                     });
    if (!r) return unexpected(r.error());
    // An override wins over the line's own speaker. A missing time counts as 0 and a line that
    // ends before it starts adds nothing: a start of 12 and an end of 10 give 0, not -2. Meetings
    // without a typed name are left out, as nobody would look up their times.
    r = for_each_row(c,
                     "SELECT t.meeting_id, COALESCE(o.speaker, t.speaker) AS k,\n"
                     "       SUM(MAX(0, COALESCE(t.audio_end_time, 0) - COALESCE(t.audio_start_time, 0)))\n"
                     "FROM transcripts t LEFT JOIN speaker_overrides o ON o.transcript_id = t.id\n"
                     "WHERE t.meeting_id IN (SELECT meeting_id FROM speaker_names)\n"
                     "GROUP BY t.meeting_id, k",
                     [&](const Row& row) {
                         // A line with neither a speaker nor an override has no one to credit.
                         if (row.type(1) == SQLITE_NULL) return;
                         talk[{row.text(0), row.text(1)}] += row.real(2);
                     });
    if (!r) return unexpected(r.error());
    return {};
}

// The entry a typed name belongs to: the person of that name (ASCII NOCASE, as the database ties
// them); else the first entry of its directory key; else a new entry of its own.
OverviewEntry& entry_for(std::vector<OverviewEntry>& entries, const std::string& name,
                         const std::string& key) {
    // The people are searched to the end before any key is compared, so an exact NOCASE match wins
    // over an earlier entry that merely shares the key. For the person "Élodie" and the typed name
    // "élodie" this pass finds nothing, as É is not ASCII, and the next one finds the person
    // through the common key.
    for (auto& e : entries)
        if (e.view.person_id && nocase_equal(e.view.display_name, name)) return e;
    for (auto& e : entries)
        if (e.key == key) return e;
    PersonOverview v;
    v.display_name = name;
    v.is_me = is_me_name(name);
    entries.push_back({key, std::move(v)});
    // The reference points into the vector and must not be kept across a later insertion that
    // makes it grow.
    return entries.back();
}

// Adds each typed name's meeting and talk time to its entry, counting the written forms on the way.
void place_typed_names(const std::vector<TypedName>& typed, const TalkTimes& talk,
                       std::vector<OverviewEntry>& entries, WrittenForms& forms) {
    for (const auto& t : typed) {
        const std::string name(unicode::trim_unicode(t.name));
        const std::string key = directory_key(name);
        auto& f = forms[key];
        auto it = std::find_if(f.begin(), f.end(), [&](const auto& e) { return e.first == name; });
        if (it == f.end())
            f.emplace_back(name, 1);
        else
            ++it->second;
        OverviewEntry& entry = entry_for(entries, name, key);
        double seconds = 0;
        // A speaker without transcript times counts with 0 seconds, but the meeting is still
        // listed for the person.
        if (auto s = talk.find({t.meeting_id, t.speaker}); s != talk.end()) seconds = s->second;
        auto& ms = entry.view.meetings;
        auto m = std::find_if(ms.begin(), ms.end(), [&](const PersonMeeting& pm) { return pm.meeting_id == t.meeting_id; });
        // Two speakers of one meeting who bear the same name share a single meeting entry: 60 and
        // 30 seconds make one meeting of 90.
        if (m != ms.end())
            m->seconds += seconds;
        else
            ms.push_back({t.meeting_id, t.title, t.created_at, seconds});
    }
}

// The written form an entry without a person is shown by: the most used, and at a tie the first
// one with a capital over one without.
std::string chosen_form(const std::vector<std::pair<std::string, int>>& f) {
    // `f` must hold at least one form; finish_entries checks that before calling.
    std::size_t choice = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
        // A higher count wins outright. At equal counts a later form replaces the current one only
        // if it has letters left to upper-case and the current one has none: "Anna" displaces
        // "ANNA", while between "anna" and "Anna" the first seen stays.
        if (f[i].second > f[choice].second ||
            (f[i].second == f[choice].second && changes_when_upper_cased(f[i].first) &&
             !changes_when_upper_cased(f[choice].first)))
            choice = i;
    }
    return f[choice].first;
}

// Compares the timestamps as text, so "newest first" depends on their being stored in a form that
// sorts by time.
constexpr auto by_created_desc = [](const auto& a, const auto& b) { return a.created_at > b.created_at; };

// Sorts the entries by key and gives each its shown name, its meetings newest first, its last
// sighting and its total talk time.
void finish_entries(std::vector<OverviewEntry>& entries, WrittenForms& forms) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const OverviewEntry& a, const OverviewEntry& b) { return a.key < b.key; });
    for (auto& e : entries) {
        auto& v = e.view;
        // An entry with a person keeps the name stored for that person, however it was typed in
        // the meetings; only the others take one of the written forms.
        if (!v.person_id) {
            const auto& f = forms[e.key];
            if (!f.empty()) v.display_name = chosen_form(f);
        }
        std::stable_sort(v.meetings.begin(), v.meetings.end(), by_created_desc);
        // front() is the newest meeting only because of the sort just above.
        v.last_seen = v.meetings.empty() ? std::nullopt : std::optional<std::string>(v.meetings.front().created_at);
        v.total_seconds = 0;
        for (const auto& m : v.meetings) v.total_seconds += m.seconds;
    }
}

// Adds to each person the meetings with voiceprints where the person is suggested but not named.
expected<void, std::string> add_maybe_meetings(Pool& pool, std::vector<OverviewEntry>& entries) {
    std::vector<MaybeMeeting> with_prints;
    {
        // As in remember_meeting, the list is read in full and the connection given back before
        // the loop, because suggestions acquires one for each meeting.
        auto conn = acquire(pool);
        if (!conn) return unexpected(conn.error());
        auto r = for_each_row(conn->get(),
                              "SELECT DISTINCT v.meeting_id, m.title, m.created_at\n"
                              "FROM meeting_voiceprints v JOIN meetings m ON m.id = v.meeting_id",
                              [&](const Row& row) { with_prints.push_back({row.text(0), row.text(1), row.text(2)}); });
        if (!r) return unexpected(r.error());
    }
    for (const auto& meeting : with_prints) {
        auto s = suggestions(pool, meeting.meeting_id);
        if (!s) return unexpected(s.error());
        for (const auto& sug : *s) {
            for (auto& e : entries) {
                // An entry without a person holds no id and so differs from every suggestion. At
                // most one entry can match, hence the break below.
                if (e.view.person_id != sug.person_id) continue;
                const auto& ms = e.view.meetings;
                // suggestions already leaves out people named in the meeting, but it compares
                // under NOCASE. This check also covers names that entry_for tied by directory key
                // alone, such as a typed "élodie" for the person "Élodie".
                if (std::none_of(ms.begin(), ms.end(),
                                 [&](const PersonMeeting& pm) { return pm.meeting_id == meeting.meeting_id; }))
                    e.view.maybe.push_back(meeting);
                break;
            }
        }
    }
    return {};
}

// The directory's order: me first, then people with voiceprints, then the most recently seen, then
// by name.
bool overview_before(const PersonOverview& a, const PersonOverview& b) {
    // Each test decides only when the two sides differ and otherwise passes on to the next, which
    // gives the strict weak ordering that std::stable_sort requires. Entries never seen in a
    // meeting come after those that were.
    if (a.is_me != b.is_me) return a.is_me;
    if ((a.voiceprints > 0) != (b.voiceprints > 0)) return a.voiceprints > 0;
    if (a.last_seen != b.last_seen) {
        if (!a.last_seen) return false;
        if (!b.last_seen) return true;
        return *a.last_seen > *b.last_seen;
    }
    return unicode::to_lower_unicode(a.display_name) < unicode::to_lower_unicode(b.display_name);
}

}  // namespace

expected<std::vector<PersonOverview>, std::string> people_overview(Pool& pool) {
    std::vector<TypedName> typed;
    TalkTimes talk;
    if (auto r = read_typed_names(pool, typed, talk); !r) return unexpected(r.error());
    auto people = list_people(pool);
    if (!people) return unexpected(people.error());

    std::vector<OverviewEntry> entries;
    // Each typed name adds at most one entry, so this is room enough for all of them, and the
    // references entry_for returns are not moved by a reallocation. The people go in before the
    // typed names are placed, since entry_for can attach a name only to an entry that already
    // exists.
    entries.reserve(people->size() + typed.size());
    for (const auto& p : *people) {
        PersonOverview v;
        v.person_id = p.id;
        v.display_name = p.display_name;
        v.is_me = p.is_me;
        v.voiceprints = p.voiceprints;
        entries.push_back({directory_key(p.display_name), std::move(v)});
    }
    WrittenForms forms;
    place_typed_names(typed, talk, entries, forms);
    finish_entries(entries, forms);
    if (auto r = add_maybe_meetings(pool, entries); !r) return unexpected(r.error());

    std::vector<PersonOverview> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        // The query behind these meetings has no ORDER BY, so they are put in order here.
        std::stable_sort(e.view.maybe.begin(), e.view.maybe.end(), by_created_desc);
        out.push_back(std::move(e.view));
    }
    std::stable_sort(out.begin(), out.end(), overview_before);
    return out;
}

expected<void, std::string> rename_everywhere(Pool& pool, const std::string& old_name, const std::string& new_name) {
    const std::string from(unicode::trim_unicode(old_name));
    const std::string to(unicode::trim_unicode(new_name));
    if (from.empty() || to.empty()) return unexpected(std::string(NAME_REQUIRED));
    return in_transaction(pool, [&](Connection& c) -> expected<void, std::string> {
        // Changes the typed names of all meetings at once, whether or not a person bears the old
        // name. NOCASE means that renaming "anna" also catches "Anna" and "ANNA".
        if (auto r = run(c, "UPDATE speaker_names SET display_name = ? WHERE display_name = ? COLLATE NOCASE", to, from);
            !r)
            return unexpected(r.error());
        auto find = [&](const std::string& name) -> expected<std::optional<std::string>, std::string> {
            std::optional<std::string> id;
            auto r = for_each_row(
                c, "SELECT id FROM people WHERE display_name = ? COLLATE NOCASE",
                [&](const Row& row) {
                    if (!id) id = row.text(0);
                },
                name);
            if (!r) return unexpected(r.error());
            return id;
        };
        auto old_person = find(from);
        if (!old_person) return unexpected(old_person.error());
        auto target = find(to);
        if (!target) return unexpected(target.error());
        if (*old_person) {
            const std::string& old_id = **old_person;
            // Either nobody bears the new name or it is the same person, as when "anna" becomes
            // "Anna". The row is then renamed in place, keeping its id and prints, and is_me
            // follows the new name.
            if (!*target || **target == old_id) {
                auto r = run(c, "UPDATE people SET display_name = ?, is_me = ?, updated_at = datetime('now') WHERE id = ?",
                             to, std::int64_t{is_me_name(to) ? 1 : 0}, old_id);
                if (!r) return unexpected(r.error());
            } else {
                // Another person already bears the new name, so the old one is merged into them.
                // Prints and answers move over before the old row is deleted, as they would
                // otherwise be lost or point to nobody. The limit of PRINTS_PER_PERSON is not
                // applied here but the next time remember_name adds a print of that model.
                const std::string& target_id = **target;
                for (auto sql : {"UPDATE voiceprints SET person_id = ? WHERE person_id = ?",
                                 "UPDATE OR IGNORE speaker_suggestion_feedback SET person_id = ? WHERE person_id = ?"}) {
                    if (auto r = run(c, sql, target_id, old_id); !r) return unexpected(r.error());
                }
                // Where both people had an answer for the same speaker of a meeting, OR IGNORE
                // left the old person's row in place. The target's answer stands and the leftover
                // is removed here.
                if (auto r = run(c, "DELETE FROM speaker_suggestion_feedback WHERE person_id = ?", old_id); !r)
                    return unexpected(r.error());
                if (auto r = run(c, "DELETE FROM people WHERE id = ?", old_id); !r) return unexpected(r.error());
                // The target takes the spelling typed now but keeps its own is_me.
                if (auto r = run(c, "UPDATE people SET display_name = ?, updated_at = datetime('now') WHERE id = ?", to,
                                 target_id);
                    !r)
                    return unexpected(r.error());
            }
        }
        return {};
    });
}

expected<void, std::string> forget_person(Pool& pool, const std::string& person_id) {
    return in_transaction(pool, [&](Connection& c) -> expected<void, std::string> {
        // The opt-outs must be written first, while the person's prints and name can still be
        // looked up. They cover speakers whose voice was stored for the person and speakers who
        // merely bear the name; UNION drops those found both ways, and OR IGNORE passes over
        // opt-outs that exist already.
        if (auto r = run(c,
                         "INSERT OR IGNORE INTO speaker_memory_opt_out (meeting_id, speaker)\n"
                         "SELECT meeting_id, speaker FROM voiceprints WHERE person_id = ?\n"
                         "UNION\n"
                         "SELECT n.meeting_id, n.speaker FROM speaker_names n\n"
                         "JOIN people p ON n.display_name = p.display_name COLLATE NOCASE WHERE p.id = ?",
                         person_id, person_id);
            !r)
            return unexpected(r.error());
        // Goes by the opt-out table rather than by the person, so it depends on the rows just
        // inserted. Without this step the meeting's own print would remain, and suggestions could
        // go on matching it.
        if (auto r = run(c,
                         "DELETE FROM meeting_voiceprints WHERE EXISTS (SELECT 1 FROM speaker_memory_opt_out o\n"
                         "    WHERE o.meeting_id = meeting_voiceprints.meeting_id AND o.speaker = meeting_voiceprints.speaker)");
            !r)
            return unexpected(r.error());
        // The person's row goes last, after the rows that refer to it. The typed names in
        // speaker_names stay, so people_overview still lists the name, now as an entry without a
        // person.
        for (auto sql : {"DELETE FROM voiceprints WHERE person_id = ?",
                         "DELETE FROM speaker_suggestion_feedback WHERE person_id = ?", "DELETE FROM people WHERE id = ?"}) {
            if (auto r = run(c, sql, person_id); !r) return unexpected(r.error());
        }
        return {};
    });
}

}  // namespace qv::database::speaker_memory
