#!/usr/bin/python3
"""An XEmbed system tray on the display of DISPLAY, as an old panel has one: it owns the screen's
_NET_SYSTEM_TRAY_S selection (announced with a MANAGER message on the root window), embeds every
window that asks to dock, and maps an embedded window while its _XEMBED_INFO says mapped.

    xembed_tray.py STATE

Prints "ready" once it owns the selection. STATE is rewritten after every change with one line per
window that is docked now, "0x<window id> shown" or "0x<window id> hidden"; a window that was
destroyed or taken out of its socket is no longer docked. What happened is logged on stderr.

Runs until it is killed.
"""

import os
import sys

from Xlib import X, Xatom, display, error
from Xlib.protocol import event

REQUEST_DOCK = 0
EMBEDDED_NOTIFY = 0
XEMBED_MAPPED = 1


def log(*words):
    print(*words, file=sys.stderr, flush=True)


class Tray:
    def __init__(self, state_path):
        self.state_path = state_path
        self.d = display.Display()
        # A window can go at any time, between its request and our answer too: what fails on a
        # window that is gone shows in its DestroyNotify.
        self.d.set_error_handler(lambda err, request: log("X error:", err.__class__.__name__))
        self.screen = self.d.screen()
        self.atom = {name: self.d.intern_atom(name) for name in (
            "_NET_SYSTEM_TRAY_S%d" % self.d.get_default_screen(), "_NET_SYSTEM_TRAY_OPCODE",
            "_NET_SYSTEM_TRAY_ORIENTATION", "_NET_SYSTEM_TRAY_VISUAL", "MANAGER", "_XEMBED", "_XEMBED_INFO")}
        self.selection = self.atom["_NET_SYSTEM_TRAY_S%d" % self.d.get_default_screen()]
        # The window id -> its socket, for each docked window.
        self.docked = {}
        self.panel = self.screen.root.create_window(0, 0, 400, 40, 0, self.screen.root_depth,
                                                    event_mask=X.PropertyChangeMask | X.StructureNotifyMask)
        self.panel.change_property(self.atom["_NET_SYSTEM_TRAY_ORIENTATION"], Xatom.CARDINAL, 32, [0])
        self.panel.change_property(self.atom["_NET_SYSTEM_TRAY_VISUAL"], Xatom.VISUALID, 32,
                                   [self.screen.root_visual])
        self.panel.map()

    def now(self):
        # A zero-length append to a window of ours answers with the server's time.
        self.panel.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"", mode=X.PropModeAppend)
        while True:
            e = self.d.next_event()
            if e.type == X.PropertyNotify and e.window == self.panel:
                return e.time

    def take_selection(self):
        time = self.now()
        self.panel.set_selection_owner(self.selection, time)
        if self.d.get_selection_owner(self.selection) != self.panel:
            sys.exit("another tray owns the selection")
        manager = event.ClientMessage(window=self.screen.root, client_type=self.atom["MANAGER"],
                                      data=(32, [time, self.selection, self.panel.id, 0, 0]))
        self.screen.root.send_event(manager, event_mask=X.StructureNotifyMask)
        self.d.flush()

    def xembed_flags(self, window):
        try:
            info = window.get_full_property(self.atom["_XEMBED_INFO"], self.atom["_XEMBED_INFO"])
        except error.XError:
            return None
        return info.value[1] if info and len(info.value) >= 2 else None

    def dock(self, window_id):
        if window_id in self.docked:
            return
        window = self.d.create_resource_object("window", window_id)
        window.change_attributes(event_mask=X.StructureNotifyMask | X.PropertyChangeMask)
        # A window that asked and was destroyed at once (GTK makes its icon anew to match the tray's
        # visual) is not there to dock; one still there now reports its end from here on.
        try:
            window.get_attributes()
        except error.XError:
            log("gone before docking 0x%x" % window_id)
            return
        socket = self.panel.create_window(len(self.docked) * 24, 0, 24, 24, 0, self.screen.root_depth)
        socket.map()
        window.reparent(socket, 0, 0)
        notify = event.ClientMessage(window=window, client_type=self.atom["_XEMBED"],
                                     data=(32, [X.CurrentTime, EMBEDDED_NOTIFY, 0, socket.id, 0]))
        window.send_event(notify, event_mask=X.NoEventMask)
        self.docked[window_id] = socket
        log("dock 0x%x" % window_id)
        self.follow_flags(window_id)

    def follow_flags(self, window_id):
        window = self.d.create_resource_object("window", window_id)
        flags = self.xembed_flags(window)
        if flags is not None and flags & XEMBED_MAPPED:
            window.map()
        else:
            window.unmap()

    def undock(self, window_id, why):
        socket = self.docked.pop(window_id, None)
        if socket:
            socket.destroy()
            log(why, "0x%x" % window_id)

    def write_state(self):
        lines = []
        for window_id in self.docked:
            window = self.d.create_resource_object("window", window_id)
            flags = self.xembed_flags(window)
            shown = flags is not None and flags & XEMBED_MAPPED
            lines.append("0x%x %s\n" % (window_id, "shown" if shown else "hidden"))
        temporary = self.state_path + ".new"
        with open(temporary, "w") as out:
            out.writelines(lines)
        os.replace(temporary, self.state_path)

    def handle(self, e):
        if e.type == X.ClientMessage and e.client_type == self.atom["_NET_SYSTEM_TRAY_OPCODE"]:
            opcode, window_id = e.data[1][1], e.data[1][2]
            if opcode == REQUEST_DOCK:
                self.dock(window_id)
        elif e.type == X.PropertyNotify and e.atom == self.atom["_XEMBED_INFO"] and e.window.id in self.docked:
            self.follow_flags(e.window.id)
        elif e.type == X.DestroyNotify and e.window.id in self.docked:
            self.undock(e.window.id, "destroyed")
        elif e.type == X.ReparentNotify and e.window.id in self.docked and e.parent != self.docked[e.window.id]:
            self.undock(e.window.id, "taken out")
        elif e.type == X.SelectionClear and e.atom == self.selection:
            sys.exit("lost the selection")

    def run(self):
        self.take_selection()
        self.write_state()
        print("ready", flush=True)
        while True:
            try:
                self.handle(self.d.next_event())
            except error.ConnectionClosedError:
                return  # the display went
            if not self.d.pending_events():
                self.write_state()


if __name__ == "__main__":
    Tray(sys.argv[1]).run()
