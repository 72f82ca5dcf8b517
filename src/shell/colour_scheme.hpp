#pragma once
// The desktop's colour scheme. GTK 3 does not read it itself: the settings portal
// (org.freedesktop.portal.Settings on the session bus) holds it as org.freedesktop.appearance
// "color-scheme", 1 meaning "prefer dark" (0 no preference, 2 prefer light). The window shell turns
// it into GTK's dark preference, which the web view reports to its pages as prefers-color-scheme,
// so the "System" appearance follows the desktop.
//
//   auto scheme = DesktopColourScheme::follow([](bool dark) { /* set GTK's preference */ });
//
// `changed` runs on the thread of the default GLib main context: once with the scheme read at the
// start (when the portal answers within two seconds) and again after each change. Without a portal
// it never runs. Dropping the object stops following.
#include <functional>
#include <memory>

namespace qv::shell {

class DesktopColourScheme {
public:
    using Changed = std::function<void(bool prefer_dark)>;
    static std::unique_ptr<DesktopColourScheme> follow(Changed changed);
    ~DesktopColourScheme();
    DesktopColourScheme(const DesktopColourScheme&) = delete;
    DesktopColourScheme& operator=(const DesktopColourScheme&) = delete;

    struct Impl;

private:
    explicit DesktopColourScheme(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qv::shell
