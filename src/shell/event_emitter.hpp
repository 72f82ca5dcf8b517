#pragma once
// The one event sink of the program: a family sends a named event with an ordered JSON payload, to
// every page and to the core's internal listeners, through the EventEmitter its port or services
// object hands it. In the program that is AppEventEmitter over the shell's App; tests record.
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {

class App;

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Sends `event` with `payload`; an error says why it could not be sent (callers decide whether
    // a lost event matters).
    virtual expected<void, std::string> emit(const std::string& event, const Json& payload) = 0;
};

// App::emit behind the interface. The App outlives every emitter made over it; App::emit reports no
// failure of its own, so emit always succeeds.
class AppEventEmitter final : public EventEmitter {
public:
    explicit AppEventEmitter(App& app) : app_(app) {}
    expected<void, std::string> emit(const std::string& event, const Json& payload) override;

private:
    App& app_;
};

// Sends an event whose loss does not change the caller's result: a failure is logged at error level
// under `log_target` as `failure_text` with the reason in its one "{}".
void emit_or_log(EventEmitter& events, const std::string& event, const Json& payload,
                 std::string_view log_target, const char* failure_text);

}  // namespace qv::shell
