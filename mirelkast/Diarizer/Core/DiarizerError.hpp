/*
 * Carries a failure kind and its readable text through one exception type. Code that catches
 * std::exception gets the text from what(), while code that catches this type can branch on
 * kind(). The constructor is private, so errors are created through the two static factories.
 */
#pragma once
// The errors the diarizer's parts raise.
#include <stdexcept>
#include <string>

namespace mirelkast {

class DiarizerError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(const std::string& message) {
        return DiarizerError(Kind::processingFailed, message);
    }
    // For the kinds whose text is fixed; processingFailed made this way would have nothing after
    // its colon.
    static DiarizerError make(Kind kind) { return DiarizerError(kind, {}); }

    Kind kind() const { return kind_; }
    // The message of processingFailed; empty otherwise.
    const std::string& message() const { return message_; }

    // Static because the constructor calls it to initialise the base class, before the members
    // exist.
    static std::string errorDescription(Kind kind, const std::string& message) {
        switch (kind) {
            case Kind::processingFailed:
                return "Processing failed: " + message;
            case Kind::notInitialized:
                return "Diarization system not initialized. Call initialize() first.";
            case Kind::modelDownloadFailed:
                return "Failed to download required models.";
            case Kind::modelCompilationFailed:
                return "Failed to compile CoreML models.";
            case Kind::embeddingExtractionFailed:
                return "Failed to extract speaker embedding from audio.";
            case Kind::invalidAudioData:
                return "Invalid audio data provided.";
            case Kind::memoryAllocationFailed:
                return "Failed to allocate ANE-aligned memory.";
            case Kind::invalidArrayBounds:
                return "Array bounds exceeded for zero-copy view.";
        }
        // Reached when kind holds a value outside the enumerators.
        return {};
    }

private:
    // The base is initialised first, so the text is built from message before message is moved
    // into message_.
    DiarizerError(Kind kind, std::string message)
        : std::runtime_error(errorDescription(kind, message)), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace mirelkast
