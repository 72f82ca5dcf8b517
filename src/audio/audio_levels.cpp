/*
 * Turns level readings into JSON with a fixed key order, passing floats through their shortest
 * decimal text.
 */
#include "audio/audio_levels.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace qv::audio {

double shortest_float(float f) {
    // NaN and infinity skip the text round trip and are only widened.
    if (!std::isfinite(f)) return static_cast<double>(f);
    // Plain widening of 0.8f would give about 0.8000000119; the text "0.8" parses back to the
    // double nearest 0.8.
    std::string text = fmt::format("{}", f);
    double d = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

nlohmann::ordered_json to_json(const AudioLevelData& d) {
    nlohmann::ordered_json j;
    j["device_name"] = d.device_name;
    j["device_type"] = d.device_type;
    j["rms_level"] = shortest_float(d.rms_level);
    j["peak_level"] = shortest_float(d.peak_level);
    j["is_active"] = d.is_active;
    return j;
}

nlohmann::ordered_json to_json(const AudioLevelUpdate& u) {
    nlohmann::ordered_json j;
    j["timestamp"] = u.timestamp;
    j["levels"] = nlohmann::ordered_json::array();
    for (const auto& d : u.levels) j["levels"].push_back(to_json(d));
    return j;
}

}  // namespace qv::audio
