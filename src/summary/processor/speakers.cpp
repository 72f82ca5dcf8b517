// Generic speaker labels of the report replaced by the transcript's display names.
#include <map>
#include <set>

#include "summary/processor/evidence.hpp"

namespace qv::summary::processor {

namespace {

const Regex& invented_regex() {
    static const Regex re(R"(\b(?:Speaker|Participant|Interlocutor) [A-Z0-9]\b(?: \(([^)]+)\))?)");
    return re;
}

}  // namespace

std::string use_transcript_speaker_names(std::string_view report, std::string_view transcript) {
    const std::vector<Match> matches = invented_regex().find_all(report);
    if (matches.empty()) return std::string(report);

    std::map<std::string, std::set<std::string>> names_by_key;
    for (const Spoken& row : parse_spoken(transcript)) {
        const std::size_t open = row.speaker.find(" (");
        if (open == std::string::npos) continue;
        std::string_view key = std::string_view(row.speaker).substr(open + 2);
        while (key.ends_with(')')) key.remove_suffix(1);
        if (is_unknown_speaker(key)) continue;
        names_by_key[std::string(key)].insert(
            std::string(trim(std::string_view(row.speaker).substr(0, open))));
    }

    std::map<std::string, std::string> key_by_label;
    for (const Match& m : matches) {
        if (!m.has(1)) continue;
        const std::string_view text = m.str(report);
        key_by_label.emplace(std::string(text.substr(0, text.find(" ("))), std::string(m.str(report, 1)));
    }

    std::string out;
    std::size_t at = 0;
    for (const Match& m : matches) {
        out.append(report.substr(at, m.begin() - at));
        at = m.end();
        const std::string_view text = m.str(report);
        std::string key;
        if (m.has(1)) {
            key = std::string(m.str(report, 1));
        } else if (auto it = key_by_label.find(std::string(text)); it != key_by_label.end()) {
            key = it->second;
        } else {
            out.append(text);
            continue;
        }
        auto names = names_by_key.find(key);
        if (names == names_by_key.end() || names->second.size() != 1) {
            out.append(text);
            continue;
        }
        const std::string& name = *names->second.begin();
        out += m.has(1) ? name + " (" + key + ")" : name;
    }
    out.append(report.substr(at));
    return out;
}

}  // namespace qv::summary::processor
