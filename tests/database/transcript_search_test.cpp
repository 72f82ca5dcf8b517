// The library search over lines that take each of its ways: ASCII lines and needles compared in
// place, lines with other characters folded in full, and needles only LIKE answers. Every query's
// hits are checked by hand and against LIKE over the folded text, the rule the search keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/common.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_edit.hpp"
#include "repo_fixture.hpp"

namespace qv::database {
namespace {

using namespace repositories;
using transcript::TranscriptsRepository;
using transcript_edit::TranscriptEditsRepository;

using namespace std::string_literals;

// An ASCII and a non-ASCII line for each rule, and lines whose other characters fold to ASCII.
const std::vector<std::string> LINES = {
    "The BUDGET review is due",       // ASCII, case
    "Le BUDGET révisé avec Éric",     // non-ASCII, case
    "Meet ÉRIC about ΣΊΣΥΦΟΣ",        // Greek final sigma
    "growth of 50% in q3",            // % literal, ASCII
    "growth of 500 in q3",            //   ... what a wildcard would match
    "croissance de 50% à Zoë",        // % literal, non-ASCII
    "file_name.txt",                  // _ literal, ASCII
    "filexname.txt",                  //   ... what a wildcard would match
    "fiché_nom.txt",                  // _ literal, non-ASCII
    "Die Straße ist lang",            // ß folds to "ss"
    "a \u212Aelvin of heat",          // the Kelvin sign folds to "k"
    "the \uFB01nal plan",             // the fi ligature folds to "fi"
    "İstanbul office",                // dotted capital I folds to "i" and a combining dot
    "kapalı ışık",                    // dotless i folds to itself
    "ISLAND trip",                    // capital I folds to "i", never to dotless i
    "launch \xF0\x9F\x8E\x89 party",  // emoji
    "hidden BUDGET line",             // hidden, ASCII
    "hidden Éric line",               // hidden, non-ASCII
    "before\0budget after"s,          // LIKE reads a text up to its first NUL
    "Été\0budget"s,                   //   ... non-ASCII too
    "a line that ends in gr",         // matched by a needle holding NUL (see below)
    "bad \xC3 byte budget",           // invalid UTF-8 before the match
};

struct Search : ::testing::Test {
    void SetUp() override {
        std::vector<TranscriptSegment> segments;
        for (const auto& text : LINES) {
            TranscriptSegment s;
            s.text = text;
            s.timestamp = "00:00:01";
            segments.push_back(s);
        }
        auto id = TranscriptsRepository::save_transcript(db.pool(), "Library", segments, std::nullopt,
                                                         std::nullopt);
        ASSERT_TRUE(id) << id.error().to_string();
        auto hidden = db.query("SELECT id FROM transcripts WHERE transcript LIKE 'hidden%'");
        ASSERT_EQ(hidden.size(), 2u);
        ASSERT_TRUE(
            TranscriptEditsRepository::set_hidden(db.pool(), *id, {hidden[0][0], hidden[1][0]}, true));
    }

    // The line texts the search returns (its snippets are whole lines here), sorted.
    std::vector<std::string> hits(const std::string& query) {
        std::vector<std::string> out;
        auto r = TranscriptsRepository::search_transcripts(db.pool(), query);
        EXPECT_TRUE(r) << r.error().to_string();
        if (r)
            for (const auto& hit : *r) out.push_back(hit.match_context);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The same search as LIKE over the folded text, with the query's wildcards escaped.
    std::vector<std::string> like_hits(const std::string& query) {
        const auto trimmed = trim_unicode(query);
        std::string pattern = "%";
        for (char c : casefold(trimmed)) {
            if (c == '\\' || c == '%' || c == '_') pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        std::vector<std::string> out;
        auto conn = db.pool().acquire();
        EXPECT_TRUE(conn && ensure_casefold_function(conn->get()));
        auto st = conn->get().prepare(
            "SELECT t.transcript FROM transcripts t LEFT JOIN transcript_edits e ON e.transcript_id = t.id "
            "WHERE COALESCE(e.hidden, 0) = 0 AND qv_casefold(t.transcript) LIKE ? ESCAPE '\\'");
        EXPECT_TRUE(st);
        st->bind(1, pattern);
        while (*st->step())
            out.push_back(TranscriptsRepository::get_match_context(st->row().text(0), trimmed));
        std::sort(out.begin(), out.end());
        return out;
    }

    test::RepoDb db;
};

TEST_F(Search, FindsWhatLikeOverTheFoldedTextFinds) {
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"budget", {"Le BUDGET révisé avec Éric", "The BUDGET review is due", "bad \xC3 byte budget"}},
        {"  éric ", {"Le BUDGET révisé avec Éric", "Meet ÉRIC about ΣΊΣΥΦΟΣ"}},
        {"σίσυφος", {"Meet ÉRIC about ΣΊΣΥΦΟΣ"}},
        {"50%", {"croissance de 50% à Zoë", "growth of 50% in q3"}},
        {"e_n", {"file_name.txt"}},
        {"é_n", {"fiché_nom.txt"}},
        {"STRASSE", {"Die Straße ist lang"}},
        {"straße", {"Die Straße ist lang"}},
        {"kelvin", {"a \u212Aelvin of heat"}},
        {"final", {"the \uFB01nal plan"}},
        {"istanbul", {}},  // the combining dot stands between "i" and "s"
        {"i\u0307stanbul", {"İstanbul office"}},
        {"ışık", {"kapalı ışık"}},
        {"isik", {}},
        {"ısland", {}},
        {"island", {"ISLAND trip"}},
        {"\xF0\x9F\x8E\x89 PARTY", {"launch \xF0\x9F\x8E\x89 party"}},
        {"hidden", {}},
        {"after", {}},
        {"été", {"Été\0budget"s}},
        {"zoë", {"croissance de 50% à Zoë"}},
        {"ZOE", {}},
        {"gr\0ab"s, {"a line that ends in gr"}},  // LIKE reads the pattern "%gr"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto found = hits(c.query);
        EXPECT_EQ(found, like_hits(c.query));
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

// Two meetings whose lines take every path through the edits: untouched, corrected so that only the
// correction matches or only the engine's text did, hidden, shown again with no new wording, and
// corrected with letters that fold. Each hit is (meeting, title, snippet, timestamp), in line order.
struct SearchWithEdits : ::testing::Test {
    struct Line {
        std::string text;
        std::optional<std::string> correction;
        bool hidden = false;
        bool shown_again = false;  // an edit row that hides nothing and keeps the engine's text
    };

    void SetUp() override {
        alpha = save("Alpha", {{"Budget first", {}},
                               {"the bugdet slipped", "the BUDGET slipped"},
                               {"Budget review by Éric", "review moved"},
                               {"budget hidden", {}, true},
                               {"Budget kept", {}, false, true},
                               {"rapport révisé", "Rapport RÉVISÉ par Zoë"},
                               {"Straße budget", "STRASSE Budget", true}});
        beta = save("Beta", {{"ende", "Die Straße budget"}, {"budget in beta", {}}});
    }

    std::string save(const std::string& title, const std::vector<Line>& lines) {
        std::vector<TranscriptSegment> segments;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            TranscriptSegment s;
            s.text = lines[i].text;
            s.timestamp = title + " " + std::to_string(i);
            segments.push_back(s);
        }
        auto id =
            TranscriptsRepository::save_transcript(db.pool(), title, segments, std::nullopt, std::nullopt);
        EXPECT_TRUE(id) << id.error().to_string();
        if (!id) return {};
        const auto ids =
            db.query("SELECT id FROM transcripts WHERE meeting_id = '" + *id + "' ORDER BY rowid");
        EXPECT_EQ(ids.size(), lines.size());
        for (std::size_t i = 0; i < lines.size() && i < ids.size(); ++i) {
            const std::string& line_id = ids[i][0];
            if (lines[i].correction) {
                EXPECT_TRUE(
                    TranscriptEditsRepository::set_text(db.pool(), *id, line_id, *lines[i].correction));
            }
            if (lines[i].hidden || lines[i].shown_again) {
                EXPECT_TRUE(
                    TranscriptEditsRepository::set_hidden(db.pool(), *id, {line_id}, lines[i].hidden));
            }
        }
        return *id;
    }

    using Hit = std::vector<std::string>;

    std::vector<Hit> hits(const std::string& query) {
        std::vector<Hit> out;
        auto r = TranscriptsRepository::search_transcripts(db.pool(), query);
        EXPECT_TRUE(r) << r.error().to_string();
        if (r)
            for (const auto& h : *r) out.push_back({h.meeting_id, h.title, h.match_context, h.timestamp});
        return out;
    }

    // The search in its plainest form: every line joined to its edit and matched by LIKE over the
    // folded text the user sees, in line order.
    std::vector<Hit> reference(const std::string& query) {
        const auto trimmed = trim_unicode(query);
        std::string pattern = "%";
        for (char c : casefold(trimmed)) {
            if (c == '\\' || c == '%' || c == '_') pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        std::vector<Hit> out;
        auto conn = db.pool().acquire();
        EXPECT_TRUE(conn && ensure_casefold_function(conn->get()));
        auto st = conn->get().prepare(
            "SELECT m.id, m.title, COALESCE(e.edited_text, t.transcript), t.timestamp FROM meetings m "
            "JOIN transcripts t ON m.id = t.meeting_id LEFT JOIN transcript_edits e ON e.transcript_id = "
            "t.id "
            "WHERE COALESCE(e.hidden, 0) = 0 AND qv_casefold(COALESCE(e.edited_text, t.transcript)) LIKE ? "
            "ESCAPE '\\' ORDER BY t.rowid");
        EXPECT_TRUE(st);
        st->bind(1, pattern);
        while (*st->step()) {
            const auto row = st->row();
            out.push_back({row.text(0), row.text(1),
                           TranscriptsRepository::get_match_context(row.text(2), trimmed), row.text(3)});
        }
        return out;
    }

    test::RepoDb db;
    std::string alpha, beta;
};

TEST_F(SearchWithEdits, FindsLinesByTheirCorrectionInLineOrder) {
    // The first hit of a meeting is the snippet its library entry shows, so an edited line keeps its
    // place among the others.
    EXPECT_EQ(hits("BUDGET"), (std::vector<Hit>{{alpha, "Alpha", "Budget first", "Alpha 0"},
                                                {alpha, "Alpha", "the BUDGET slipped", "Alpha 1"},
                                                {alpha, "Alpha", "Budget kept", "Alpha 4"},
                                                {beta, "Beta", "Die Straße budget", "Beta 0"},
                                                {beta, "Beta", "budget in beta", "Beta 1"}}));
    EXPECT_EQ(hits("révisé PAR zoë"),
              (std::vector<Hit>{{alpha, "Alpha", "Rapport RÉVISÉ par Zoë", "Alpha 5"}}));
    EXPECT_EQ(hits("strasse"), (std::vector<Hit>{{beta, "Beta", "Die Straße budget", "Beta 0"}}));
    EXPECT_TRUE(hits("éric").empty());
    EXPECT_TRUE(hits("bugdet").empty());
    EXPECT_TRUE(hits("hidden").empty());

    const std::vector<std::string> queries = {"budget",  " Review ", "rapport",   "RÉVISÉ",
                                              "STRASSE", "straße",   "kept",      "ende",
                                              "e",       "beta",     "budget\0x"s};
    for (const auto& q : queries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(hits(q), reference(q));
    }
    // A needle holding NUL is answered by LIKE, which reads the pattern "%budget" up to the NUL.
    EXPECT_EQ(hits("Budget\0x"s), (std::vector<Hit>{{beta, "Beta", "Die Straße budget", "Beta 0"}}));
}

}  // namespace
}  // namespace qv::database
