#pragma once
// Payload of the "audio-levels" event: one AudioLevelData per monitored device.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::audio {

struct AudioLevelData {
    std::string device_name;
    std::string device_type;
    float rms_level = 0.0f;
    float peak_level = 0.0f;
    bool is_active = false;
};

struct AudioLevelUpdate {
    std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::vector<AudioLevelData> levels;
};

// Floats are written in their shortest 32-bit round-trip form (0.8f is 0.8).
nlohmann::ordered_json to_json(const AudioLevelData& d);
nlohmann::ordered_json to_json(const AudioLevelUpdate& u);

// The JSON number whose shortest text is the shortest text of the 32-bit float.
double shortest_float(float f);

}  // namespace qv::audio
