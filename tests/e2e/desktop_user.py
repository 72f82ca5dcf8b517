#!/usr/bin/python3
# What a desktop user does to the program's window on a private X server, beyond its web page:
#
#   desktop_user.py drop X Y FILE...   drags FILE... from a stand-in file manager window and drops
#                                      them at screen point X,Y (a real XDND drag, pointer pressed,
#                                      moved and released through the XTEST extension)
#   desktop_user.py close PID          asks the shown top-level windows of process PID to close, as
#                                      their close button does (WM_DELETE_WINDOW)
#   desktop_user.py windows PID        prints "<id> <mapped 0/1> <title>" for each top-level window
#                                      of process PID
#
# Debian's python3-gi (GTK 3) and python3-xlib; DISPLAY names the server. Exits non-zero with a
# message on standard error when the step did not happen.
import socket
import sys
import urllib.parse

from Xlib import X, Xatom, display, protocol
from Xlib.ext import xtest
from Xlib.support import unix_connect

# The server is reached as the desktop's own clients (libxcb: GTK, WebKit, xdotool, xclip) reach it:
# by its abstract socket first, which belongs to the network namespace the server and the program
# run in. python-xlib alone would take the socket file in /tmp/.X11-unix first, and that file is
# shared by every namespace: when two private servers of suites run side by side in namespaces of
# their own both take the same display number, the file leads to the other suite's server (and its
# windows), or to none once that server ends and removes it.
_socket_file_first = unix_connect.get_socket


def _abstract_socket_first(dname, protocol_name, host, dno):
    if not host and protocol_name in (None, 'unix'):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect('\0/tmp/.X11-unix/X%d' % dno)
            return s
        except OSError:
            s.close()
    return _socket_file_first(dname, protocol_name, host, dno)


unix_connect.get_socket = _abstract_socket_first


def top_levels(d, pid):
    pid_atom = d.intern_atom('_NET_WM_PID')
    out = []
    for w in d.screen().root.query_tree().children:
        try:
            prop = w.get_full_property(pid_atom, Xatom.CARDINAL)
            if prop is None or int(prop.value[0]) != pid:
                continue
            name = w.get_wm_name() or ''
            mapped = w.get_attributes().map_state == X.IsViewable
            out.append((w, mapped, name))
        except Exception:
            continue  # gone meanwhile
    return out


def windows(pid):
    d = display.Display()
    for w, mapped, name in top_levels(d, pid):
        print(f'{w.id} {int(mapped)} {name}')


def icons(pid):
    """Each top-level window's icon sizes (_NET_WM_ICON), as "id WxH,WxH name" lines."""
    d = display.Display()
    icon_atom = d.intern_atom('_NET_WM_ICON')
    for w, _, name in top_levels(d, pid):
        prop = w.get_full_property(icon_atom, Xatom.CARDINAL)
        data = list(prop.value) if prop is not None else []
        sizes = []
        while len(data) >= 2:
            width, height = int(data[0]), int(data[1])
            sizes.append(f'{width}x{height}')
            data = data[2 + width * height:]
        print(f"{w.id} {','.join(sizes) or '-'} {name}")


def close(pid):
    d = display.Display()
    protocols = d.intern_atom('WM_PROTOCOLS')
    delete = d.intern_atom('WM_DELETE_WINDOW')
    sent = 0
    found = top_levels(d, pid)
    for w, mapped, _ in found:
        if not mapped:
            continue
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        sent += 1
    # A round trip, not a flush, before this client ends: a server that had not yet read the request
    # when the connection closed drops it (seen on a starved machine: the close never reached the
    # program). XCloseDisplay does the same for Xlib's own clients.
    d.sync()
    if sent == 0:
        seen = ', '.join(f'{w.id} mapped={int(m)} "{n}"' for w, m, n in found) or 'none'
        sys.exit(f'no shown window of process {pid} to close (its top-level windows: {seen})')


def drop(x, y, files):
    import gi

    gi.require_version('Gdk', '3.0')
    gi.require_version('Gtk', '3.0')
    from gi.repository import GLib, Gdk, Gtk

    uris = [urllib.parse.urljoin('file:', urllib.parse.quote(f)) for f in files]
    d = display.Display()
    outcome = {'sent': False, 'ended': False}

    source = Gtk.Window(title='files')
    source.set_default_size(80, 60)
    source.set_decorated(False)
    screen = d.screen()
    sx, sy = screen.width_in_pixels - 60, screen.height_in_pixels - 40
    source.move(sx - 40, sy - 30)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label='files'))
    source.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)], Gdk.DragAction.COPY)

    def on_get(_w, _ctx, data, _info, _time):
        data.set_uris(uris)
        outcome['sent'] = True

    def on_begin(_w, ctx):
        outcome['context'] = ctx

    def on_end(*_):
        outcome['ended'] = True
        GLib.timeout_add(300, Gtk.main_quit)

    box.connect('drag-begin', on_begin)
    box.connect('drag-data-get', on_get)
    box.connect('drag-end', on_end)
    source.show_all()

    def pointer(px, py):
        xtest.fake_input(d, X.MotionNotify, x=int(px), y=int(py))
        d.sync()

    def accepted():
        ctx = outcome.get('context')
        return ctx is not None and ctx.get_selected_action() != 0

    # The pointer's path: press on the source, move past the drag threshold, travel to the target
    # in steps (each step is a motion the drag source and the target see), then hold there, moving
    # a pixel at a time, until the target has said it takes the drop (on a busy machine its answer
    # can come after several motions), and release.
    # A drag that never began (on a loaded machine the source can miss the press it was mapped for)
    # is let go and made once more from the start, as a user tries again.
    steps = []

    def gesture():
        steps.append(lambda: pointer(sx, sy))
        steps.append(lambda: (xtest.fake_input(d, X.ButtonPress, 1), d.sync()))
        for i in range(1, 6):
            steps.append(lambda i=i: pointer(sx - 4 * i, sy - 4 * i))
        for i in range(1, 21):
            steps.append(lambda i=i: pointer(sx + (x - sx) * i / 20, sy + (y - sy) * i / 20))

    gesture()
    held = {'n': 0, 'tries': 1}

    def hold():
        if 'context' not in outcome and held['tries'] < 2:
            held['tries'] += 1
            xtest.fake_input(d, X.ButtonRelease, 1)
            d.sync()
            gesture()
            GLib.timeout_add(300, start)
            return False
        held['n'] += 1
        if not accepted() and held['n'] < 250:
            pointer(x + held['n'] % 2, y)
            return True
        xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
        return False

    def start():
        def step():
            if steps:
                steps.pop(0)()
                return True
            GLib.timeout_add(40, hold)
            return False

        GLib.timeout_add(40, step)
        return False

    # Starts once the source is on screen.
    source.connect('map-event', lambda *_: GLib.timeout_add(200, start) and False)
    GLib.timeout_add(30000, Gtk.main_quit)
    Gtk.main()
    if 'context' not in outcome:
        sys.exit('the drag never began')
    if not outcome['sent']:
        sys.exit('the drop target never asked for the dragged files')
    if not outcome['ended']:
        sys.exit('the drag never ended')


def main(argv):
    if len(argv) >= 4 and argv[0] == 'drop':
        drop(int(argv[1]), int(argv[2]), argv[3:])
    elif len(argv) == 2 and argv[0] == 'close':
        close(int(argv[1]))
    elif len(argv) == 2 and argv[0] == 'windows':
        windows(int(argv[1]))
    elif len(argv) == 2 and argv[0] == 'icons':
        icons(int(argv[1]))
    else:
        sys.exit(__doc__ or 'usage: desktop_user.py drop X Y FILE... | close PID | windows PID | icons PID')


if __name__ == '__main__':
    main(sys.argv[1:])
