/*
 * Decides whether a page in a given window may call a command, and words the errors for calls that
 * fail. check() splits the name through parse(), lets names without the plugin prefix pass for
 * local pages, and looks the full name of a plugin call up in a sorted list fixed at compile time.
 * The Decision it returns carries the split call, the verdict and, on denial, the refusal text. No
 * state changes between calls, so the functions can be used in any order.
 */
#include "assets/acl.hpp"

#include <algorithm>
#include <array>

namespace qv::assets::acl {
namespace {

// What the main window's one capability grants, resolved at build: the app, event, menu, path,
// resources, tray and window defaults, set_title, the store, notification and process defaults and
// the file-system entries (whose plugin is not registered). Sorted for the binary search.
constexpr std::array<std::string_view, 142> ALLOWED = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:fs|copy_file",
    "plugin:fs|create",
    "plugin:fs|exists",
    "plugin:fs|fstat",
    "plugin:fs|ftruncate",
    "plugin:fs|lstat",
    "plugin:fs|mkdir",
    "plugin:fs|open",
    "plugin:fs|read",
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    "plugin:fs|remove",
    "plugin:fs|rename",
    "plugin:fs|scope-app-index",
    "plugin:fs|scope-app-recursive",
    "plugin:fs|seek",
    "plugin:fs|stat",
    "plugin:fs|truncate",
    "plugin:fs|unwatch",
    "plugin:fs|watch",
    "plugin:fs|write",
    "plugin:fs|write_file",
    "plugin:fs|write_text_file",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:store|clear",
    "plugin:store|delete",
    "plugin:store|entries",
    "plugin:store|get",
    "plugin:store|get_store",
    "plugin:store|has",
    "plugin:store|keys",
    "plugin:store|length",
    "plugin:store|load",
    "plugin:store|reload",
    "plugin:store|reset",
    "plugin:store|save",
    "plugin:store|set",
    "plugin:store|values",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_title",
    "plugin:window|theme",
    "plugin:window|title",
};
// binary_search only works on ascending input, and a name in the wrong place could make lookups
// miss entries that are present, so wrong order stops the build. Order is by byte:
// "plugin:menu|remove" comes before "plugin:menu|remove_at" because a prefix sorts first. An array
// size larger than the number of names fails here too, since the unused slots would be empty views
// after non-empty ones.
static_assert(std::is_sorted(ALLOWED.begin(), ALLOWED.end()));

}  // namespace

// Splits without validating: "plugin:store|get" gives plugin "store" and command "get", while a
// name without the prefix becomes the command as a whole. A bare "plugin:" still counts as a
// plugin call, with both parts empty.
CallName parse(std::string_view name) {
    CallName out;
    if (!name.starts_with("plugin:")) {
        out.command = std::string(name);
        return out;
    }
    out.is_plugin = true;
    // 7 is the length of "plugin:".
    std::string_view rest = name.substr(7);
    auto bar = rest.find('|');
    // Without a bar, `bar` is npos and substr takes the whole rest as the plugin name, leaving the
    // command unset. The first bar separates, so "plugin:a|b|c" gives plugin "a" and command
    // "b|c".
    out.plugin = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) out.command = std::string(rest.substr(bar + 1));
    return out;
}

// The verdict rests on the full name as passed in, compared exactly and with case, and not on the
// split parts. For example, "plugin:store|get" is allowed from a local page in "main" and refused
// from any other window label.
Decision check(std::string_view name, std::string_view window_label, bool local_page) {
    Decision d;
    d.call = parse(name);
    // Names without the prefix need no list entry and no particular window, only a local page.
    // Whether such a command exists is not tested here. From a page that is not local the call
    // goes on to the lookup, where it cannot match because every listed key starts with "plugin:".
    if (!d.call.is_plugin && local_page) {
        d.allowed = true;
        return d;
    }
    // Every record of the list is for the window "main" and for local pages only.
    bool listed = std::binary_search(ALLOWED.begin(), ALLOWED.end(), name);
    d.allowed = listed && window_label == "main" && local_page;
    // The text is the same whether the name is unlisted, the window is another one or the page is
    // not local, so the caller cannot tell these cases apart from it. It stays unset on allowed
    // calls.
    if (!d.allowed) d.refusal = not_allowed_text(name);
    return d;
}

// The span points into a constant with static storage, so it stays valid for the whole run and can
// be kept without copying.
std::span<const std::string_view> allowed_keys() { return ALLOWED; }

// Expects the unsplit name, so a refusal reads "Command plugin:fs|open not allowed by ACL". The
// two texts below take just the plugin or command part that parse() produced.
std::string not_allowed_text(std::string_view full_name) {
    return "Command " + std::string(full_name) + " not allowed by ACL";
}
std::string plugin_not_found_text(std::string_view plugin) { return "plugin " + std::string(plugin) + " not found"; }
std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace qv::assets::acl
