#pragma once
// The tray icon and its menu model. Headless mode keeps the model and shows nothing.
#include <functional>
#include <mutex>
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

// A tray's model: the menu and tooltip under one lock, so any thread may read or replace them. A
// tray that shows them on screen hears of each replacement after the lock is released.
class TrayModel : public Tray {
public:
    explicit TrayModel(TrayConfig config) : config_(std::move(config)) {}
    const std::string& id() const override { return config_.id; }
    expected<void, std::string> set_menu(Menu menu) override {
        {
            std::lock_guard lock(mutex_);
            config_.menu = std::move(menu);
        }
        menu_changed();
        return {};
    }
    Menu menu() const override {
        std::lock_guard lock(mutex_);
        return config_.menu;
    }
    std::string tooltip() const override {
        std::lock_guard lock(mutex_);
        return config_.tooltip;
    }
    expected<void, std::string> set_tooltip(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            config_.tooltip = text;
        }
        tooltip_changed(text);
        return {};
    }
    void activate(const std::string& item_id) override {
        if (config_.on_menu_event) config_.on_menu_event(item_id);
    }

protected:
    virtual void menu_changed() {}
    virtual void tooltip_changed(const std::string& /*text*/) {}

private:
    mutable std::mutex mutex_;  // guards config_.menu, config_.tooltip
    TrayConfig config_;
};

}  // namespace qv::shell
