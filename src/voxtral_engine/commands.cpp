#include "voxtral_engine/commands.hpp"

#include "shell/commands.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/pinned.hpp"
#include "voxtral_engine/port.hpp"

namespace qv::voxtral_engine {

qv::expected<void, std::string> VoxtralRecognitionPort::ensure_ready(std::uint32_t delay_ms) {
    return voxtral_engine::ensure_ready(delay_ms);
}

std::string VoxtralRecognitionPort::model_id() const { return std::string(MODEL_ID); }

void register_commands(qv::shell::CommandTable& t) {
    using qv::shell::arg;
    using qv::shell::Exec;
    t.add(
        "voxtral_prepare", Exec::Task, [](std::uint32_t delay_ms) { return voxtral_prepare(delay_ms); },
        arg<std::uint32_t>("delayMs"));
    t.add("voxtral_status", Exec::Task, []() -> qv::expected<Json, std::string> { return voxtral_status(); });
}

}  // namespace qv::voxtral_engine
