#include "shell/front_door.hpp"

namespace qv::shell {

std::unique_ptr<FrontDoor> make_window_door() {
    qv::log::warn("qv::shell", "Window mode is not built yet; serving headless");
    return make_headless_door();
}

}  // namespace qv::shell
