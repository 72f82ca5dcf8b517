#pragma once
// How recording storage announces results to the pages ("recording-saved"): the window shell's
// emitter sits behind this interface.
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::recording {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace qv::audio::recording
