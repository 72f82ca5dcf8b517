#pragma once
// The one way a family asks for the tray menu to be rebuilt after a change it made (a recording
// started or stopped, a model downloaded). The refresh is detached: update_tray_menu returns at
// once and never fails. A family takes the refresher through its port or services object.
#include <memory>

namespace qv::shell {

class TrayRefresher {
public:
    virtual ~TrayRefresher() = default;
    virtual void update_tray_menu() = 0;
};

// The refresher of a program without a tray: does nothing.
std::shared_ptr<TrayRefresher> no_tray();

}  // namespace qv::shell
