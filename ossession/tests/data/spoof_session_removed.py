"""Sends logind's SessionRemoved(id, path) from this connection, which does
not own org.freedesktop.login1: what a local program faking logind sends.

spoof_session_removed.py <session id>   prints READY, then SENT; stays until
killed."""

import os
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main():
    session_id = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    print("READY", flush=True)

    def send():
        message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "SessionRemoved")
        message.append(session_id, dbus.ObjectPath("/org/freedesktop/login1/session/" + session_id),
                       signature="so")
        bus.send_message(message)
        bus.flush()
        print("SENT", flush=True)
        return False

    GLib.idle_add(send)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
