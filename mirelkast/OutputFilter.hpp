#pragma once
// Which diarized segments and speakers become protocol lines, and the writer of those lines.
#include <stdexcept>
#include <string>
#include <vector>

#include "Diarizer/Clustering/SpeakerManager.hpp"
#include "Diarizer/Core/DiarizerTypes.hpp"
#include "Protocol.hpp"

namespace mirelkast {

// Raised when the reader of a line has gone away (broken pipe).
class OutputClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool shouldEmit(const TimedSpeakerSegment& segment);
JSONLine makeSegmentLine(const TimedSpeakerSegment& segment);
// Speakers with at least minimumSeconds of speech and a usable embedding, as unit-length profiles,
// ordered by id with digit runs compared by value ("2" before "10").
std::vector<ProfileLine> speakerProfiles(const std::vector<Speaker>& speakers, float minimumSeconds);

// Compares texts with runs of digits ordered by their numeric value.
bool naturalLess(const std::string& a, const std::string& b);

// Writes each line with one write call (retrying a partial write) followed by a line feed.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void emit(const std::string& encodedLine) const;

private:
    int fd_;
};

}  // namespace mirelkast
