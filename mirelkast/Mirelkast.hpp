#pragma once
// The helper program: command line, the standard-input loop that cuts the stream into overlapping
// windows, and the end of input with the voiceprint profiles.
//
// Finalize requests: started with "--finalize-fd N", the helper also reads lines
// {"finalize_through": T} (stream seconds) from descriptor N. Once it holds the audio through T it
// diarizes the window that ends at T and begins finalizeContextSeconds before where its results were
// last declared final (at most one chunk length), writes that window's segment lines from that final
// time on, and a progress line of T; the next window starts at T. A writer that knows where speech stopped
// thus gets that time final at the cost of one window, instead of after the next window's overlap has
// arrived. Requests at or before the final time are ignored; a later request supersedes an earlier one that
// is still waiting for its audio. Without the option nothing is read but standard input.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Core/DiarizerManager.hpp"
#include "OutputFilter.hpp"

namespace mirelkast {

// A bad command line: domain "mirelkast", code 64.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
    static constexpr const char* domain = "mirelkast";
    static constexpr int code = 64;
};
UsageError usage(const std::string& message);

// How far before the time already final a finalize request's window begins.
inline constexpr double finalizeContextSeconds = 2.0;

struct Options {
    int64_t sampleRate = 16000;
    double chunkSeconds = 10;
    double overlapSeconds = 5;
    float threshold = 0.5f;
    int finalizeFd = -1;  // where finalize requests arrive; -1: none

    DiarizerConfig diarizerConfig() const;
    std::unique_ptr<DiarizerManager> makeDiarizer() const;
};

// Parses and validates the arguments after the program path; throws UsageError.
Options parseOptions(const std::vector<std::string>& arguments);

struct RunParameters {
    int64_t chunkLength;
    int64_t overlapLength;
    int64_t hop;
};
RunParameters runParameters(const Options& options);

// The stream state of one run. Feed it bytes as they arrive, then call finish once.
class StreamingSession {
public:
    StreamingSession(const Options& options, DiarizerManager& diarizer, const LineWriter& output,
                     int diagnosticsFd, bool diagnostics);

    void append(const char* bytes, size_t count);
    // Asks for the results through stream time `seconds` to be made final as soon as that audio is here.
    void finalizeThrough(double seconds);
    void finish();

    // Seconds spent inside performCompleteDiarization (for benchmarks).
    double diarizationSeconds() const { return diarizationSeconds_; }

private:
    void processAvailable(bool final);
    // Runs the pending finalize request once its audio has arrived.
    void finalizePending();
    void emitSegments(const std::vector<TimedSpeakerSegment>& segments, double from, double until);
    void writeDiagnostics(const std::vector<TimedSpeakerSegment>& segments);

    Options options_;
    RunParameters parameters_;
    DiarizerManager& diarizer_;
    const LineWriter& output_;
    LineWriter diagnosticsOutput_;
    bool diagnostics_;

    std::string pendingBytes;
    std::vector<float> samples;
    int64_t cursor = 0;
    int64_t baseOffset = 0;
    int64_t totalSamples = 0;
    int64_t finalizeTarget = -1;  // stream index a finalize request waits for; -1: none
    std::set<std::string> emittedKeys;
    std::deque<std::pair<float, std::vector<float>>> diagnosticHistory;
    double diarizationSeconds_ = 0;
};

// The whole program over the given descriptors; returns the exit status.
int runMirelkast(const std::vector<std::string>& arguments, int inputFd, int outputFd);

}  // namespace mirelkast
