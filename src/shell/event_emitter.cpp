/*
 * Forwards events to the App, logs a failed send where the caller can do without the event, and
 * provides a tray refresher that does nothing.
 */
#include "shell/event_emitter.hpp"

#include "shell/app.hpp"
#include "shell/tray_refresher.hpp"
#include "util/log.hpp"

namespace qv::shell {

expected<void, std::string> AppEventEmitter::emit(const std::string& event, const Json& payload) {
    app_.emit(event, payload);
    return {};
}

void emit_or_log(EventEmitter& events, const std::string& event, const Json& payload,
                 std::string_view log_target, const char* failure_text) {
    // fmt::runtime is needed because the text is not a compile-time constant, which fmt's format
    // check would require.
    if (auto r = events.emit(event, payload); !r) qv::log::error(log_target, fmt::runtime(failure_text), r.error());
}

namespace {
class NoTray final : public TrayRefresher {
public:
    void update_tray_menu() override {}
};
}  // namespace

std::shared_ptr<TrayRefresher> no_tray() { return std::make_shared<NoTray>(); }

}  // namespace qv::shell
