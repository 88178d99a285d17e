"""Sends one signal from this connection, which owns no well-known name:
what a local program faking a service (logind, ConsoleKit, any other) sends.

spoofer.py [--to <destination>] <path> <interface> <member> <signature> <argument>...
  one argument per signature letter, "s" a string, "o" an object path;
  broadcast without --to, sent straight to the destination with it;
  prints READY, then SENT; stays until killed."""

import os
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

KINDS = {"s": str, "o": dbus.ObjectPath}


def main():
    words = sys.argv[1:]
    destination = None
    if words[:1] == ["--to"]:
        destination, words = words[1], words[2:]
    path, interface, member, signature = words[:4]
    arguments = [KINDS[letter](value) for letter, value in zip(signature, words[4:])]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    print("READY", flush=True)

    def send():
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*arguments, signature=signature)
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
