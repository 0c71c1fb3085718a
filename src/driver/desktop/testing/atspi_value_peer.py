#!/usr/bin/python3
"""One accessible object on the AT-SPI bus that refuses text writes.

Usage: atspi_value_peer.py

Serves /peer/spin, a "spin button" whose EditableText.SetTextContents answers
false and whose Value.CurrentValue takes any number, as toolkits do whose
numeric fields reject typed text. Lines, flushed as they happen:

  bus:NAME           its unique name on the accessibility bus, before ready
  ready              once the object is served
  text:abc           a text write was asked for (and refused)
  value:42.0         CurrentValue was set
"""

import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.a11y.atspi.EditableText">
    <method name="SetTextContents">
      <arg direction="in" type="s" name="newContents"/>
      <arg direction="out" type="b"/>
    </method>
  </interface>
  <interface name="org.a11y.atspi.Value">
    <property name="CurrentValue" type="d" access="readwrite"/>
  </interface>
</node>
"""

current = 0.0


def say(line):
    print(line, flush=True)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "SetTextContents":
        say("text:" + parameters.unpack()[0])
        invocation.return_value(GLib.Variant("(b)", (False,)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(connection, sender, path, interface, name):
    return GLib.Variant("d", current)


def on_set(connection, sender, path, interface, name, value):
    global current
    current = value.unpack()
    say("value:" + repr(current))
    return True


def main():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                              GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, 10000, None)
    bus = Gio.DBusConnection.new_for_address_sync(
        reply.unpack()[0],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
        bus.register_object("/peer/spin", interface, on_call, on_get, on_set)
    say("bus:" + bus.get_unique_name())
    say("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
