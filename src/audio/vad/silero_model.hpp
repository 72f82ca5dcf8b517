#pragma once
// The Silero voice-activity model (v5), embedded in the program at build time and run on the
// process-wide ONNX Runtime environment. At 16 kHz it scores 512-sample windows, each preceded by
// the last 64 samples of the window before it, and carries a recurrent state from window to window.
#include <array>
#include <memory>
#include <span>
#include <string>

#include "audio/vad/voice_activity_detector.hpp"
#include "util/expected.hpp"

namespace qv::audio::vad {

// The model file's bytes as linked into the program.
std::span<const unsigned char> silero_model_bytes();

// Builds the process's one session of the model ahead of the first detector (at program start), so
// the first recording does not wait for the graph to be optimised; a failure is left for that
// detector to report.
void prepare_silero_session();
// At the exit: waits for a build under way and lets none begin afterwards, so no thread is inside
// the runtime while the process ends (the build at program start may not have run yet).
void end_silero_session_builds();

class SileroSpeechProbability final : public SpeechProbabilitySource {
public:
    static constexpr std::size_t WINDOW = 512;
    static constexpr std::size_t CONTEXT = 64;

    // A detector with its own state over the process's one session of the embedded model, which
    // runs on the calling thread; the first call builds that session.
    static qv::expected<std::unique_ptr<SileroSpeechProbability>, std::string> create();
    ~SileroSpeechProbability() override;

    std::size_t window_samples() const override { return WINDOW; }
    qv::expected<float, std::string> probability(std::span<const float> window) override;

private:
    SileroSpeechProbability();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::audio::vad
