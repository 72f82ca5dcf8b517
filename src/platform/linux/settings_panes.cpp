// Linux has no privacy panes; the microphone's nearest page is the sound settings, of GNOME or of
// the PulseAudio volume control (its input devices tab). Nothing stands in for the others.
#include "platform/settings_panes.hpp"

#include <fmt/format.h>

#include <vector>

#include "util/proc.hpp"

namespace qv::platform {

namespace {

struct PaneEntry {
    std::string_view pane;
    std::vector<std::vector<std::string>> programs;  // tried in order; the first that starts wins
};

const std::vector<PaneEntry>& pane_table() {
    static const std::vector<PaneEntry> table = {
        {"Privacy_Microphone", {{"gnome-control-center", "sound"}, {"pavucontrol", "--tab=4"}}},
    };
    return table;
}

class DesktopSettingsPanes final : public SettingsPanes {
public:
    qv::expected<void, std::string> open(std::string_view pane) override {
        const PaneEntry* entry = nullptr;
        for (const auto& e : pane_table())
            if (e.pane == pane) entry = &e;
        if (entry != nullptr) {
            for (const auto& argv : entry->programs) {
                proc::Options options;
                options.argv = argv;
                options.stdout_mode = proc::Stdio::null;
                options.stderr_mode = proc::Stdio::null;
                options.parent_death_signal = 0;  // the settings window is the user's
                auto child = proc::Child::start(options);
                if (!child) continue;
                child->disown();  // the user keeps the settings window; we never wait for it
                return {};
            }
        }
        return qv::unexpected(pane.empty() ? std::string("no privacy settings page exists on this system")
                                           : fmt::format("no settings page for {} exists on this system", pane));
    }
};

}  // namespace

std::shared_ptr<SettingsPanes> default_settings_panes() { return std::make_shared<DesktopSettingsPanes>(); }

}  // namespace qv::platform
