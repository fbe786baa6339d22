#!/usr/bin/python3
"""An XSETTINGS manager on the display of DISPLAY, as a desktop's settings daemon runs one: it owns
the screen's _XSETTINGS_S selection (announced with a MANAGER message on the root window) and
publishes Net/IconThemeName in the _XSETTINGS_SETTINGS property of its window.

    xsettings_manager.py THEME OTHER_THEME

Publishes THEME and prints "ready" once it owns the selection. Each SIGUSR1 switches the icon
theme to the other of the two, as a desktop does on a theme or light/dark change, and prints
"switched NAME" once the property holds it; a GTK client rereads its settings on that change.

Runs until it is killed.
"""

import signal
import struct
import sys

from Xlib import X, display
from Xlib.protocol import event

STRING = 1


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def settings(serial, theme):
    """The property's bytes: little-endian, one string setting changed at `serial`."""
    name = b"Net/IconThemeName"
    value = theme.encode()
    entry = struct.pack("<BxH", STRING, len(name)) + pad(name) + struct.pack("<II", serial, len(value)) + pad(value)
    return struct.pack("<B3xII", 0, serial, 1) + entry


class Manager:
    def __init__(self, themes):
        self.themes = themes
        self.serial = 0
        self.d = display.Display()
        self.screen = self.d.screen()
        self.selection = self.d.intern_atom("_XSETTINGS_S%d" % self.d.get_default_screen())
        self.property = self.d.intern_atom("_XSETTINGS_SETTINGS")
        self.window = self.screen.root.create_window(-1, -1, 1, 1, 0, self.screen.root_depth,
                                                     event_mask=X.PropertyChangeMask)

    def publish(self):
        self.window.change_property(self.property, self.property, 8, settings(self.serial, self.themes[0]))
        self.d.sync()

    def now(self):
        # A zero-length append to a window of ours answers with the server's time.
        self.window.change_property(self.property, self.property, 8, b"", mode=X.PropModeAppend)
        while True:
            e = self.d.next_event()
            if e.type == X.PropertyNotify and e.window == self.window:
                return e.time

    def take_selection(self):
        self.publish()
        time = self.now()
        self.window.set_selection_owner(self.selection, time)
        if self.d.get_selection_owner(self.selection) != self.window:
            sys.exit("another manager owns the selection")
        manager = event.ClientMessage(window=self.screen.root, client_type=self.d.intern_atom("MANAGER"),
                                      data=(32, [time, self.selection, self.window.id, 0, 0]))
        self.screen.root.send_event(manager, event_mask=X.StructureNotifyMask)
        self.d.sync()

    def switch(self, *_):
        self.themes.reverse()
        self.serial += 1
        self.publish()
        print("switched", self.themes[0], flush=True)


if __name__ == "__main__":
    manager = Manager(sys.argv[1:3])
    manager.take_selection()
    # The display is used from the handler alone from here on, while the main thread only waits.
    signal.signal(signal.SIGUSR1, manager.switch)
    print("ready", flush=True)
    while True:
        signal.pause()
