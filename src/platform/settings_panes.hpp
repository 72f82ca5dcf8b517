#pragma once
// The system settings pages the program points the user to for a privacy permission, by the pane
// names the pages send ("Privacy_Microphone", "Privacy_ScreenCapture"; the empty name is the
// privacy overview). Where the desktop has no such page, opening it fails and says so.
#include <memory>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::platform {

class SettingsPanes {
public:
    virtual ~SettingsPanes() = default;
    // Starts the settings program of `pane` without waiting for it; the error says why none started.
    virtual qv::expected<void, std::string> open(std::string_view pane) = 0;
};

// The desktop's own settings programs (found on PATH).
std::shared_ptr<SettingsPanes> default_settings_panes();

}  // namespace qv::platform
