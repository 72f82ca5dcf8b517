#include "audio/diarization/relabel.hpp"

#include <algorithm>
#include <set>

#include "database/repositories/common.hpp"
#include "database/repositories/speaker_override.hpp"

namespace qv::audio::diarization {

namespace {

constexpr std::string_view RECORDING_PREFIX = "recording:S";

// The span a line stands for: its times, or one second around its start when they are not ordered.
std::pair<double, double> line_span(double start, double end) {
    if (end > start) return {start, end};
    return {start - 0.5, start + 0.5};
}

}  // namespace

void fill_short_gaps(std::vector<std::optional<std::string>>& labels, std::size_t max_gap) {
    std::size_t i = 0;
    while (i < labels.size()) {
        if (labels[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < labels.size() && !labels[j]) ++j;
        if (i > 0 && j < labels.size() && j - i <= max_gap && *labels[i - 1] == *labels[j]) {
            for (std::size_t k = i; k < j; ++k) labels[k] = labels[i - 1];
        }
        i = j;
    }
}

std::uint64_t recording_counter_start(const std::vector<std::string>& keys) {
    std::uint64_t best = 0;
    for (const auto& key : keys) {
        if (key.compare(0, RECORDING_PREFIX.size(), RECORDING_PREFIX) != 0) continue;
        std::string_view rest = std::string_view(key).substr(RECORDING_PREFIX.size());
        if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        if (rest.empty()) continue;
        std::uint64_t n = 0;
        bool ok = true;
        for (char ch : rest) {
            if (ch < '0' || ch > '9') {
                ok = false;
                break;
            }
            const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
            if (n > (UINT64_MAX - d) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + d;
        }
        if (ok) best = std::max(best, n);
    }
    return best;
}

IdentityMap named_identities(database::Pool& pool, const std::string& meeting_id,
                             const std::vector<Segment>& segments) {
    auto conn = pool.acquire();
    if (!conn) return {};
    using database::repositories::speaker_override::SpeakerOverridesRepository;
    auto rows = SpeakerOverridesRepository::named_speaker_lines(conn->get(), meeting_id);
    if (!rows) return {};
    auto names = SpeakerOverridesRepository::speaker_names_by_key(conn->get(), meeting_id);
    if (!names) return {};
    // key -> helper speaker -> seconds of agreement
    std::map<std::string, std::map<std::string, double>> agreement;
    for (const auto& row : *rows) {
        auto [a, b] = line_span(row.start, row.end);
        if (auto who = speaker_for_span(segments, a, b)) {
            agreement[*row.speaker][*who] += std::max(row.end - row.start, 0.0);
        }
    }
    std::map<std::string, std::vector<Identity>> candidates;  // helper speaker -> keys, in key order
    for (const auto& [key, by_speaker] : agreement) {
        const std::string* best = nullptr;
        double most = 0;
        for (const auto& [who, secs] : by_speaker) {  // ascending: on equal seconds the later (greater) wins
            if (!best || secs >= most) {
                best = &who;
                most = secs;
            }
        }
        if (best && most >= MIN_IDENTITY_SECONDS) candidates[*best].push_back({key, most});
    }
    IdentityMap out;
    for (const auto& [who, list] : candidates) {
        std::set<std::string> tokens;
        for (const auto& c : list) {
            auto n = names->find(c.key);
            tokens.insert(n != names->end() ? "name:" + n->second : c.key);
        }
        if (tokens.size() != 1) continue;
        const Identity* chosen = nullptr;
        for (const auto& c : list)
            if (!chosen || c.seconds >= chosen->seconds) chosen = &c;
        out[who] = *chosen;
    }
    return out;
}

expected<RelabelResult, std::string> apply_timeline_with(database::Pool& pool, const std::string& meeting_id,
                                                         const std::vector<Segment>& segments,
                                                         const IdentityMap& identities) {
    auto fail = [](const database::DbError& e) { return unexpected(e.to_string()); };
    auto conn = pool.acquire();
    if (!conn) return fail(conn.error());
    auto& c = conn->get();
    auto tx = database::Transaction::begin(c);
    if (!tx) return fail(tx.error());

    using database::repositories::speaker_override::SpeakerOverridesRepository;
    auto rows = SpeakerOverridesRepository::relabelled_lines(c, meeting_id);
    if (!rows) return fail(rows.error());
    auto keys = SpeakerOverridesRepository::speaker_keys_of_meeting(c, meeting_id);
    if (!keys) return fail(keys.error());
    std::uint64_t counter = recording_counter_start(*keys);

    std::vector<std::optional<std::string>> labels;
    labels.reserve(rows->size());
    for (const auto& row : *rows) {
        if (row.start && row.end) {
            auto [a, b] = line_span(*row.start, *row.end);
            labels.push_back(speaker_for_span(segments, a, b));
        } else {
            labels.emplace_back();
        }
    }
    fill_short_gaps(labels, MAX_FILLED_GAP);

    RelabelResult result;
    std::set<std::string> detected;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        std::string key = "recording:unknown";
        if (const auto& label = labels[i]) {
            detected.insert(*label);
            auto it = result.assignments.find(*label);
            if (it == result.assignments.end()) {
                std::string fresh;
                if (auto id = identities.find(*label); id != identities.end()) {
                    fresh = id->second.key;
                } else {
                    fresh = "recording:S" + std::to_string(++counter);
                }
                it = result.assignments.emplace(*label, std::move(fresh)).first;
            }
            key = it->second;
        }
        auto r = SpeakerOverridesRepository::set_line_speaker(c, meeting_id, (*rows)[i].id, key);
        if (!r) return fail(r.error());
        result.updated_segments += *r;
    }
    if (auto cm = tx->commit(); !cm) return fail(cm.error());
    result.detected_speakers = detected.size();
    return result;
}

}  // namespace qv::audio::diarization
