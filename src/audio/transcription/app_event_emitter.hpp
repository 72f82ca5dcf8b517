#pragma once
// Live transcription's events through the window shell: App::emit reaches every page and the
// core's own listeners (the recording session's "transcript-update" listener among them). The App
// outlives every recording, so the emitter only refers to it.
#include "audio/transcription/event_emitter.hpp"

namespace qv::shell {
class App;
}

namespace qv::audio::transcription {

class AppEventEmitter final : public EventEmitter {
public:
    explicit AppEventEmitter(qv::shell::App& app) : app_(app) {}
    // App::emit has no failure of its own to report.
    qv::expected<void, std::string> emit(const std::string& event, const qv::Json& payload) override;

private:
    qv::shell::App& app_;
};

}  // namespace qv::audio::transcription
