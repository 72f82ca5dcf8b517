#pragma once
// The tray icon and its menu model. Headless mode keeps the model and shows nothing.
#include <functional>
#include <string>
#include <vector>

#include "shell/context.hpp"
#include "util/expected.hpp"

namespace qv::shell {

struct MenuItem {
    enum class Kind { Normal, Separator, Check, Submenu };
    Kind kind = Kind::Normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;
    std::vector<MenuItem> items;  // for Submenu

    static MenuItem item(std::string id, std::string text, bool enabled = true) {
        MenuItem m;
        m.id = std::move(id);
        m.text = std::move(text);
        m.enabled = enabled;
        return m;
    }
    static MenuItem separator() {
        MenuItem m;
        m.kind = Kind::Separator;
        return m;
    }
};

struct Menu {
    std::vector<MenuItem> items;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    Image icon;
    Menu menu;
    // Called on the UI thread with the id of the activated item.
    std::function<void(const std::string& item_id)> on_menu_event;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
    virtual expected<void, std::string> set_menu(Menu menu) = 0;
    virtual Menu menu() const = 0;
    virtual expected<void, std::string> set_tooltip(const std::string& text) = 0;
    virtual std::string tooltip() const = 0;
    // Activates an item as if the user had chosen it (tests, headless drivers).
    virtual void activate(const std::string& item_id) = 0;
};

}  // namespace qv::shell
