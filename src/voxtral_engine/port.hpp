#pragma once
// The recording's view of the streaming recognition server: readiness, the capture selection the
// pipeline feeds, the streaming loop the transcription task runs, and the pause's utterance ends.
#include <cstdint>
#include <string>

#include "audio/session/services.hpp"
#include "voxtral_engine/streaming.hpp"

namespace qv::voxtral_engine {

class VoxtralRecognitionPort : public audio::recording_commands::StreamingRecognitionPort {
public:
    explicit VoxtralRecognitionPort(StreamingLimits limits = {}) : limits_(limits) {}
    audio::recording_commands::StreamingCaptureSetup configure_capture(const std::string& engine,
                                                                       std::uint32_t delay_ms,
                                                                       bool listen_mode) override;
    qv::expected<void, std::string> ensure_ready(std::uint32_t delay_ms) override;
    std::string model_id() const override;
    void pause_capture() override;

private:
    StreamingLimits limits_;
};

}  // namespace qv::voxtral_engine
