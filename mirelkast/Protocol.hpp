#pragma once
// The lines the helper writes on standard output: compact JSON objects with sorted keys, one per line.
// Times are 64-bit numbers, confidences, seconds and embedding values 32-bit numbers, each written in
// the shortest form that reads back as the same value of its type.
#include <stdexcept>
#include <string>
#include <vector>

namespace mirelkast {

inline const std::string voiceprintModelVersion = "brenovaxis-wespeaker_v2@1a2da181";

// Raised when a value cannot be written as JSON (a non-finite number).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JSONLine {
    double t0;
    double t1;
    std::string speaker;
    float confidence;
    std::string encode() const;
};

struct ProgressLine {
    double finalized_through;
    std::string encode() const;
};

struct ProfileLine {
    std::string profile;
    float seconds;
    std::string model = voiceprintModelVersion;
    std::vector<float> embedding;
    std::string encode() const;
};

struct DiagnosticPrevious {
    float cosineDistance;
    float priorT0;
};

// The standard-error line of one diarized segment; non-finite numbers are written as null.
std::string encodeDiagnostic(float embeddingNorm, const std::vector<DiagnosticPrevious>& previous,
                             float quality, const std::string& speaker, float t0, float t1);

namespace json {
std::string quote(const std::string& text);
std::string number(double value);  // throws EncodingError when not finite
std::string number(float value);   // throws EncodingError when not finite
}  // namespace json

}  // namespace mirelkast
