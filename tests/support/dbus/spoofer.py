"""Sends a signal that pretends to come from another service: same path,
interface and member, but from this connection, which owns no name.

spoofer.py <path> <interface> <member> <text> [<destination>]
Broadcast without a destination; sent straight to it with one. Prints SENT
and stays until killed."""

import os
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main():
    path, interface, member, text = sys.argv[1:5]
    destination = sys.argv[5] if len(sys.argv) > 5 else None
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    print("READY", flush=True)

    def send():
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(text, signature="s")
        if destination:
            message.set_destination(destination)
        bus.send_message(message)
        bus.flush()
        print("SENT", flush=True)
        return False

    GLib.idle_add(send)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
