#pragma once
// The recording start's view of the streaming recognition server.
#include <cstdint>
#include <string>

#include "audio/session/services.hpp"

namespace qv::voxtral_engine {

class VoxtralRecognitionPort : public audio::recording_commands::StreamingRecognitionPort {
public:
    qv::expected<void, std::string> ensure_ready(std::uint32_t delay_ms) override;
    std::string model_id() const override;
};

}  // namespace qv::voxtral_engine
