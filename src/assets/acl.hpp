#pragma once
// The plugin commands the main window may call: the allow-list that its one capability resolves to,
// compiled in. The shell refuses every other "plugin:<plugin>|<command>" name with
// "Command {} not allowed by ACL"; the application's own commands never pass through it.
#include <span>
#include <string_view>

namespace qv::assets::acl {

// The allowed keys ("plugin:store|get"), sorted.
std::span<const std::string_view> allowed_keys();

bool is_allowed(std::string_view full_name);

}  // namespace qv::assets::acl
