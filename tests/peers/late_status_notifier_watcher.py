#!/usr/bin/python3
"""A StatusNotifier watcher that takes its bus name at once and puts its object on the bus only
DELAY seconds later (default 1; 0 puts it there before taking the name): an item that registers
in between is refused, as a panel that is still starting refuses it. Otherwise a plain watcher:
it keeps the items registered with it, announces each one once (a second registration from the
same bus name and path is no news), and answers RegisteredStatusNotifierItems in the form LISTING
names:

    late_status_notifier_watcher.py [DELAY [LISTING [ANSWER [FAIL_FIRST]]]]

    item    "{bus name}{object path}" (the default)
    path    the object path as the item handed it, without the bus name
    name    "{well-known name}{object path}", with a well-known name the item's connection owns
            (its unique name where it owns none)
    string  the property declared and answered as one string ("s"), the items joined by ","
    slow    as item, but an item is listed only a second and a half after it registered, as a
            watcher still busy with the registration would answer

A registration is answered ANSWER seconds after it arrived (default 0), and the item is taken, and
listed, only then: the registering side waits for its answer all that while. With FAIL_FIRST
(seconds), the first registration is not taken but answered with an error that long after it
arrived, whatever came after it meanwhile.

Like a host, it listens to NewStatus from the items it holds. What it saw is on its object under
ai.kavrin.ovra.tests.WatcherRecord: Registrations (the RegisterStatusNotifierItem calls that
reached it), Statuses (the NewStatus values its items announced, in order), AnswersToItems (the
answers for RegisteredStatusNotifierItems that listed one of the asker's own items) and Failures
(the registrations it answered with an error).

Runs until the session bus goes away.
"""

import sys
import time

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="{items_type}" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="ai.kavrin.ovra.tests.WatcherRecord">
    <property name="Registrations" type="i" access="read"/>
    <property name="Statuses" type="as" access="read"/>
    <property name="AnswersToItems" type="i" access="read"/>
    <property name="Failures" type="i" access="read"/>
  </interface>
</node>
"""
SLOW_LISTING_SECONDS = 1.5


def well_known_name(connection, owner):
    """The first, in sorted order, of the well-known names that the connection `owner` owns;
    `owner` itself when it owns none."""
    (names,) = connection.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None,
        GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, -1, None
    ).unpack()
    for name in sorted(names):
        if name.startswith(":") or name == NAME or name == "org.freedesktop.DBus":
            continue
        try:
            (name_owner,) = connection.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None
            ).unpack()
        except GLib.Error:
            continue
        if name_owner == owner:
            return name
    return owner


class Watcher:
    def __init__(self, listing, answer_after, fail_first):
        self.listing = listing
        self.answer_after = answer_after
        self.fail_first = fail_first
        # Each item as (bus name, object path, when it was taken, the name it is listed under), in
        # order.
        self.items = []
        self.registrations = 0
        self.statuses = []
        self.answers_to_items = 0
        self.failures = 0

    def holds(self, sender, path):
        return any(item[0] == sender and item[1] == path for item in self.items)

    def listed(self, sender):
        now = time.monotonic()
        shown = [item for item in self.items if self.listing != "slow" or now - item[2] >= SLOW_LISTING_SECONDS]
        if any(item[0] == sender for item in shown):
            self.answers_to_items += 1
        if self.listing == "path":
            return [path for _, path, _, _ in shown]
        return [listed_as + path for _, path, _, listed_as in shown]

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            self.registrations += 1
            (service,) = parameters.unpack()
            if self.fail_first is not None and self.registrations == 1:
                GLib.timeout_add(int(self.fail_first * 1000), self.fail, invocation)
            elif self.answer_after > 0:
                GLib.timeout_add(int(self.answer_after * 1000), self.take, connection, sender, service, invocation)
            else:
                self.take(connection, sender, service, invocation)
            return
        invocation.return_value(None)

    def take(self, connection, sender, service, invocation):
        name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        if not self.holds(name, item_path):
            listed_as = well_known_name(connection, name) if self.listing == "name" else name
            self.items.append((name, item_path, time.monotonic(), listed_as))
            connection.emit_signal(
                None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (listed_as + item_path,))
            )
        invocation.return_value(None)
        return GLib.SOURCE_REMOVE

    def fail(self, invocation):
        self.failures += 1
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "the item could not be registered")
        return GLib.SOURCE_REMOVE

    def on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            items = self.listed(sender)
            if self.listing == "string":
                return GLib.Variant("s", ",".join(items))
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "Registrations":
            return GLib.Variant("i", self.registrations)
        if name == "Statuses":
            return GLib.Variant("as", self.statuses)
        if name == "AnswersToItems":
            return GLib.Variant("i", self.answers_to_items)
        if name == "Failures":
            return GLib.Variant("i", self.failures)
        return GLib.Variant("i", 0)

    def on_status(self, connection, sender, path, interface, signal, parameters):
        if self.holds(sender, path) and parameters.get_type_string() == "(s)":
            self.statuses.append(parameters.unpack()[0])


def main():
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    listing = sys.argv[2] if len(sys.argv) > 2 else "item"
    if listing not in ("item", "path", "name", "string", "slow"):
        sys.exit(f"unknown listing: {listing}")
    answer_after = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    fail_first = float(sys.argv[4]) if len(sys.argv) > 4 else None
    watcher = Watcher(listing, answer_after, fail_first)
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE.replace("{items_type}", "s" if listing == "string" else "as"))
    bus.signal_subscribe(
        None, "org.kde.StatusNotifierItem", "NewStatus", None, None, Gio.DBusSignalFlags.NONE, watcher.on_status
    )

    def export():
        for interface in node.interfaces:
            bus.register_object(PATH, interface, watcher.on_call, watcher.on_get_property, None)
        return GLib.SOURCE_REMOVE

    if delay <= 0:
        export()
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lambda *_: loop.quit())
    if delay > 0:
        GLib.timeout_add(int(delay * 1000), export)
    bus.connect("closed", lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
