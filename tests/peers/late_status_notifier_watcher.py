#!/usr/bin/python3
"""A StatusNotifier watcher that takes its bus name at once and puts its object on the bus only
DELAY seconds later (default 1): an item that registers in between is refused, as a panel that
is still starting refuses it. Otherwise a plain watcher: it keeps the items registered with it
and answers RegisteredStatusNotifierItems.

    late_status_notifier_watcher.py [DELAY]

Runs until the session bus goes away.
"""

import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items = []


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = parameters.unpack()
        item = sender + service if service.startswith("/") else service
        if item not in items:
            items.append(item)
        connection.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
    invocation.return_value(None)


def on_get_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def main():
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def export():
        bus.register_object(PATH, node.interfaces[0], on_call, on_get_property, None)
        return GLib.SOURCE_REMOVE

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lambda *_: loop.quit())
    GLib.timeout_add(int(delay * 1000), export)
    bus.connect("closed", lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
