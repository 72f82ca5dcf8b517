/*
 * Decides which diarization results are fit to send and writes finished lines to a descriptor. A
 * segment should pass shouldEmit before makeSegmentLine, which only caps the quality at 1 and
 * checks nothing else. Speakers go through speakerProfiles, which filters, normalizes and sorts
 * them. Encoding happens between these steps and LineWriter, which takes encoded text and adds the
 * line feed.
 */
#include "OutputFilter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace mirelkast {

bool shouldEmit(const TimedSpeakerSegment& segment) {
    if (segment.speakerId.empty()) return false;
    if (!std::isfinite(segment.qualityScore) || !(segment.qualityScore > 0)) return false;
    if (!std::isfinite(segment.startTimeSeconds) || !std::isfinite(segment.endTimeSeconds)) return false;
    if (!(segment.startTimeSeconds < segment.endTimeSeconds)) return false;
    if (segment.embedding.size() != 256) return false;
    // One NaN or infinite value makes the sum non-finite, so this single sum covers the whole
    // embedding. The bound of 1e-12 on the squared length matches the 1e-6 that speakerProfiles
    // sets on the length.
    float sum = 0;
    for (float v : segment.embedding) sum += v * v;
    return std::isfinite(sum) && sum > 1e-12f;
}

JSONLine makeSegmentLine(const TimedSpeakerSegment& segment) {
    return JSONLine{static_cast<double>(segment.startTimeSeconds),
                    static_cast<double>(segment.endTimeSeconds), segment.speakerId,
                    std::min(segment.qualityScore, 1.0f)};
}

bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            std::string_view da(a.data() + i, ie - i), db(b.data() + j, je - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            // With leading zeros gone the longer run is the larger number, so no conversion is
            // needed and long runs cannot overflow: "a10" against "a2" compares lengths 2 and 1.
            // "02" and "2" count as equal, and the scan goes on after both.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::vector<ProfileLine> speakerProfiles(const std::vector<Speaker>& speakers, float minimumSeconds) {
    std::vector<ProfileLine> profiles;
    for (const auto& speaker : speakers) {
        // The duration test is a negated comparison so that a NaN duration is dropped too.
        if (!(speaker.duration >= minimumSeconds) || speaker.currentEmbedding.size() != 256) continue;
        float sum = 0;
        for (float v : speaker.currentEmbedding) sum += v * v;
        const float norm = std::sqrt(sum);
        if (!(norm > 1e-6f) || !std::isfinite(norm)) continue;
        ProfileLine line{speaker.id, speaker.duration, voiceprintModelVersion, {}};
        line.embedding.reserve(256);
        for (float v : speaker.currentEmbedding) line.embedding.push_back(v / norm);
        profiles.push_back(std::move(line));
    }
    std::stable_sort(profiles.begin(), profiles.end(), [](const ProfileLine& a, const ProfileLine& b) {
        return naturalLess(a.profile, b.profile);
    });
    return profiles;
}

void LineWriter::emit(const std::string& encodedLine) const {
    const std::string bytes = encodedLine + "\n";
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EPIPE arrives here only if SIGPIPE does not end the process first, so the signal
            // must be ignored, blocked or handled.
            if (errno == EPIPE) throw OutputClosed("standard output closed by its reader");
            throw std::runtime_error(std::string("write to standard output failed: ") + std::strerror(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace mirelkast
