/*
 * Turns the protocol structures into JSON text by joining strings. The encode methods hand text to
 * json::quote and numbers to json::number, which throws EncodingError for a value JSON cannot
 * express, while encodeDiagnostic writes null instead. The sorted keys come from the order of the
 * literals alone, so a new key has to be put in at its alphabetical place.
 */
#include "Protocol.hpp"

#include <cmath>
#include <cstdio>

#include "Shared/AppLogger.hpp"

namespace mirelkast {

namespace json {

std::string quote(const std::string& text) {
    std::string out = "\"";
    // The unsigned type keeps bytes of 0x80 and above out of the control range tested below, so
    // UTF-8 sequences are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string number(double value) {
    if (!std::isfinite(value)) throw EncodingError("Cannot encode a non-finite number");
    return formatDouble(value);
}

// Kept apart from the double overload because widening changes the shortest text: 0.1f gives "0.1"
// here but "0.10000000149011612" as a double.
std::string number(float value) {
    if (!std::isfinite(value)) throw EncodingError("Cannot encode a non-finite number");
    return formatFloat(value);
}

}  // namespace json

std::string JSONLine::encode() const {
    return "{\"confidence\":" + json::number(confidence) + ",\"speaker\":" + json::quote(speaker) +
           ",\"t0\":" + json::number(t0) + ",\"t1\":" + json::number(t1) + "}";
}

std::string ProgressLine::encode() const {
    return "{\"finalized_through\":" + json::number(finalized_through) + "}";
}

std::string ProfileLine::encode() const {
    std::string out = "{\"embedding\":[";
    for (size_t i = 0; i < embedding.size(); ++i) {
        if (i > 0) out += ',';
        out += json::number(embedding[i]);
    }
    out += "],\"model\":" + json::quote(model) + ",\"profile\":" + json::quote(profile) +
           ",\"seconds\":" + json::number(seconds) + "}";
    return out;
}

std::string encodeDiagnostic(float embeddingNorm, const std::vector<DiagnosticPrevious>& previous,
                             float quality, const std::string& speaker, float t0, float t1) {
    auto num = [](float v) { return std::isfinite(v) ? formatFloat(v) : std::string("null"); };
    std::string out = "{\"embedding_norm\":" + num(embeddingNorm) + ",\"previous\":[";
    for (size_t i = 0; i < previous.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"cosine_distance\":" + num(previous[i].cosineDistance) +
               ",\"prior_t0\":" + num(previous[i].priorT0) + "}";
    }
    out += "],\"quality\":" + num(quality) + ",\"speaker\":" + json::quote(speaker) + ",\"t0\":" + num(t0) +
           ",\"t1\":" + num(t1) + ",\"type\":\"segment_diagnostic\"}";
    return out;
}

}  // namespace mirelkast
