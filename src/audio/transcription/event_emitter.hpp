#pragma once
// How live transcription sends its events: a named event with a JSON payload to every page and to
// the core's listeners. The window shell's App stands behind it in the program; tests record.
#include <string>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::transcription {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual qv::expected<void, std::string> emit(const std::string& event, const qv::Json& payload) = 0;
};

}  // namespace qv::audio::transcription
