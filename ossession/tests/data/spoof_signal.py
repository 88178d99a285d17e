"""Sends one signal from this connection, which owns no well-known name:
what a local program faking a service (logind, ConsoleKit) sends.

spoof_signal.py <path> <interface> <member> <signature> <argument>...
  one argument per signature letter, "s" a string, "o" an object path;
  prints READY, then SENT; stays until killed."""

import os
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

KINDS = {"s": str, "o": dbus.ObjectPath}


def main():
    path, interface, member, signature = sys.argv[1:5]
    arguments = [KINDS[letter](value) for letter, value in zip(signature, sys.argv[5:])]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    print("READY", flush=True)

    def send():
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*arguments, signature=signature)
        bus.send_message(message)
        bus.flush()
        print("SENT", flush=True)
        return False

    GLib.idle_add(send)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
