// Figures said in the meeting held against the figures of the report.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "summary/processor/evidence.hpp"

namespace qv::summary::processor {

namespace {

// Both headings open with a blank line and end with one. report_without_evidence_appendix searches
// for them without their last two bytes, so any change to the wording here also changes which
// earlier notes it can find.
constexpr std::string_view DIFFERENT_UNIT_HEADING =
    "\n\n_Figures with a different unit in this summary than in the meeting — the meeting says:_\n\n";
constexpr std::string_view MISSING_HEADING = "\n\n_Figures said in the meeting but not in this summary:_\n\n";

struct Said {
    std::string stamp;
    std::string text;  // the row text (figures_note) or the number with its unit as spoken (mark_wrong_units)
    double value;
    Unit unit;
};

// Minutes are not folded into hours: 3725 seconds gives "62:05".
std::string stamp_of(std::uint32_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

// Every figure with a unit in the transcript, in order; `whole_row` keeps the row text, else the
// figure's own spoken text.
std::vector<Said> said_figures(std::string_view transcript, bool whole_row) {
    // Figures without a unit are dropped here, so a meeting that names only bare numbers yields an
    // empty list and neither check reports anything.
    std::vector<Said> out;
    for (const Spoken& row : parse_spoken(transcript))
        for (const Figure& f : figures_at(row.text))
            if (f.unit)
                out.push_back({stamp_of(row.seconds),
                               whole_row ? row.text : row.text.substr(f.start, f.end - f.start), f.value,
                               *f.unit});
    return out;
}

// Plain decimal notation without exponent or trailing ".0".
std::string plain_number(double value) {
    // Fixed notation of a double can run past 300 characters, for very large and very small values
    // alike, which is why the buffer is this big. The shortest exact digits are written: 12.0
    // becomes "12", 2.5 stays "2.5".
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// A linear search instead of a set keeps the lines in the order they were spoken.
void add_unique(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

std::string figures_note(std::string_view report, std::string_view transcript) {
    const std::vector<Said> said = said_figures(transcript, true);
    if (said.empty()) return {};
    // Each time text becomes one space, so its digits cannot pass for figures and the text on
    // either side does not run together. Offsets shift, which is harmless here because only values
    // and units are read from the masked copy.
    std::string masked;
    std::size_t at = 0;
    for (const Match& m : time_text_regex().find_all(report)) {
        masked.append(report.substr(at, m.begin() - at));
        masked += ' ';
        at = m.end();
    }
    masked.append(report.substr(at));
    const std::vector<Figure> figures = figures_at(masked);

    std::vector<std::string> different, missing;
    for (const Said& q : said) {
        std::string label = fmt::format("[{}] \"{}\"", q.stamp, q.text);
        std::vector<const Figure*> same;
        // Candidates are matched on value alone; units are compared afterwards.
        for (const Figure& f : figures)
            if (same_value(f.value, q.value)) same.push_back(&f);
        // The label holds the whole row, so a row with two missing figures is listed once.
        if (same.empty()) {
            add_unique(missing, std::move(label));
            continue;
        }
        const bool plain = std::any_of(same.begin(), same.end(), [](const Figure* f) { return !f->unit; });
        const bool said_so = std::any_of(same.begin(), same.end(), [&](const Figure* f) {
            return std::any_of(said.begin(), said.end(), [&](const Said& s) {
                return same_value(s.value, q.value) && s.unit == *f->unit;
            });
        });
        if (!plain && !said_so)
            add_unique(different, fmt::format("{} — said as {}", plain_number(q.value), label));
    }
    // Each heading is written only when it has lines below it, so the result is empty when there
    // is nothing to tell.
    std::string note;
    if (!different.empty()) {
        note += DIFFERENT_UNIT_HEADING;
        for (const std::string& line : different) note += "- " + line + "\n";
    }
    if (!missing.empty()) {
        note += MISSING_HEADING;
        for (const std::string& line : missing) note += "- " + line + "\n";
    }
    return note;
}

std::string mark_wrong_units(std::string_view report, std::string_view transcript) {
    const std::vector<Said> records = said_figures(transcript, false);
    // Unlike in figures_note, the mask keeps the length: every matched byte becomes a space.
    // Figure offsets found in the masked copy therefore hold for the report too, which the
    // insertions below depend on.
    std::string masked(report);
    for (const Match& m : time_text_regex().find_all(report))
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(m.begin()),
                  masked.begin() + static_cast<std::ptrdiff_t>(m.end()), ' ');
    std::string out(report);
    const std::vector<Figure> figures = figures_at(masked);
    // Working from the last figure to the first keeps the offsets of the figures still to come
    // valid, since each insertion only moves text behind it.
    for (auto f = figures.rbegin(); f != figures.rend(); ++f) {
        if (!f->unit) continue;
        const Said* first = nullptr;
        bool same_unit = false;
        for (const Said& r : records) {
            if (!same_value(r.value, f->value)) continue;
            // When a value was spoken several times with other units, the earliest mention is the
            // one quoted.
            if (!first) first = &r;
            same_unit = same_unit || r.unit == *f->unit;
        }
        // A value never spoken with a unit gets no warning, and one matching unit anywhere in the
        // transcript is enough to accept the figure.
        if (!first || same_unit) continue;
        const std::string warning = fmt::format(" ⚠ meeting says \"{}\" [{}]", first->text, first->stamp);
        // A second run over an already marked report must not add the same warning again.
        if (report.substr(f->end).starts_with(warning)) continue;
        out.insert(f->end, warning);
    }
    return out;
}

std::string report_without_evidence_appendix(std::string_view report) {
    // npos is the largest size_t, so min picks the earliest needle found and leaves npos when none
    // is.
    std::size_t cut = std::string_view::npos;
    for (std::string_view needle : {std::string_view(EVIDENCE_APPENDIX_MARKER),
                                    DIFFERENT_UNIT_HEADING.substr(0, DIFFERENT_UNIT_HEADING.size() - 2),
                                    MISSING_HEADING.substr(0, MISSING_HEADING.size() - 2)})
        cut = std::min(cut, report.find(needle));
    if (cut == std::string_view::npos) return std::string(report);
    return std::string(trim_end(report.substr(0, cut)));
}

}  // namespace qv::summary::processor
