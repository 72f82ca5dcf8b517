#pragma once
// The permission gate of the main window. Application commands (plain names) from pages of the
// embedded frontend pass without a look-up; a plugin command ("plugin:<plugin>|<command>") passes
// only when its key is in the compiled allow-list, for the window "main" and a local page. Calls
// from any page not served from the embedded assets are refused outright.
#include <span>
#include <string>
#include <string_view>

namespace qv::assets::acl {

struct CallName {
    bool is_plugin = false;
    std::string plugin;   // "store" for "plugin:store|get"
    std::string command;  // "get"
};

CallName parse(std::string_view name);

struct Decision {
    bool allowed = false;
    CallName call;
    std::string refusal;  // "Command <name> not allowed by ACL" when refused
};

// `local_page`: the call comes from a page served from the embedded assets.
Decision check(std::string_view name, std::string_view window_label, bool local_page);

// The allow-list keys, sorted.
std::span<const std::string_view> allowed_keys();

std::string not_allowed_text(std::string_view full_name);
std::string plugin_not_found_text(std::string_view plugin);
std::string command_not_found_text(std::string_view command);

}  // namespace qv::assets::acl
