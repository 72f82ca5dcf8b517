#include "shell/event_emitter.hpp"

#include "shell/app.hpp"
#include "shell/tray_refresher.hpp"

namespace qv::shell {

expected<void, std::string> AppEventEmitter::emit(const std::string& event, const Json& payload) {
    app_.emit(event, payload);
    return {};
}

namespace {
class NoTray final : public TrayRefresher {
public:
    void update_tray_menu() override {}
};
}  // namespace

std::shared_ptr<TrayRefresher> no_tray() { return std::make_shared<NoTray>(); }

}  // namespace qv::shell
