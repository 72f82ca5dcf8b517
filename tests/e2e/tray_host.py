#!/usr/bin/python3
"""The desktop's side of a tray icon, for the window suites: a StatusNotifier watcher and host on the
session bus that the program's tray registers with, and the clicks a user makes in its menu.

  tray_host.py watch FILE         owns org.kde.StatusNotifierWatcher until killed; every item that
                                  registers is written to FILE as "bus-name object-path" lines;
                                  SIGUSR1 takes the panel (the host) away and brings it back in turn,
                                  as a desktop whose panel is gone or comes back
  tray_host.py menu FILE          prints the menu of the last registered item, one "id<TAB>label" line
                                  per enabled item
  tray_host.py click FILE LABEL   clicks the enabled menu item with that label, as the desktop does

The menu is read and clicked over com.canonical.dbusmenu, the protocol the panel uses.
"""
import signal
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(path):
    items = []
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(conn, sender, obj, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item names either its object path (its bus name is the caller's) or its bus name.
            name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(f"{name} {item_path}")
            with open(path, "w") as out:
                out.write("\n".join(items) + "\n")
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (f"{name}{item_path}",)))
        invocation.return_value(None)

    host = {"registered": True}

    def on_get(conn, sender, obj, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", host["registered"])
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, None,
                                   lambda *_: loop.quit())

    def toggle_host():
        host["registered"] = not host["registered"]
        if host["registered"]:
            bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierHostRegistered", None)
        print("host " + ("back" if host["registered"] else "away"), flush=True)
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, toggle_host)
    open(path, "w").close()
    print("ready", flush=True)
    loop.run()


def menu_of(path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    if not lines:
        sys.exit("no tray item registered")
    name, item_path = lines[-1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    props = bus.call_sync(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 10000, None)
    (menu_path,) = props.unpack()
    layout = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                           Gio.DBusCallFlags.NONE, 10000, None)
    _, (_, _, children) = layout.unpack()
    entries = []
    for child in children:
        item_id, props, _ = child
        label = props.get("label", "")
        if props.get("type") == "separator" or not props.get("enabled", True) or not label:
            continue
        entries.append((item_id, label.replace("_", "")))
    return bus, name, menu_path, entries


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "watch":
        watch(path)
        return
    bus, name, menu_path, entries = menu_of(path)
    if command == "menu":
        for item_id, label in entries:
            print(f"{item_id}\t{label}")
        return
    label = sys.argv[3]
    ids = [item_id for item_id, text in entries if text == label]
    if not ids:
        sys.exit(f"no enabled menu item {label!r} in {[t for _, t in entries]}")
    bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)), None,
                  Gio.DBusCallFlags.NONE, 10000, None)


if __name__ == "__main__":
    main()
