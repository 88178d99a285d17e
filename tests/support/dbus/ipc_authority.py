"""The main daemon's IPC authority object: owns <bus name> and answers
GetToken on <prefix path>/IpcAuthority, interface <prefix>.IpcAuthority,
with one structure (success, key location).

ipc_authority.py <bus name> <prefix> <mode> <token>
mode: ok (true, token), refuse (false, token), strings (the token twice:
wrong type), silent (never answers)."""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main():
    name, prefix, mode, token = sys.argv[1:5]
    path = "/" + prefix.replace(".", "/") + "/IpcAuthority"
    interface = prefix + ".IpcAuthority"

    class Authority(dbus.service.Object):
        @dbus.service.method(interface, in_signature="", out_signature=None, async_callbacks=("reply", "error"))
        def GetToken(self, reply, error):
            print("GetToken", flush=True)
            if mode == "ok":
                reply(dbus.Struct((dbus.Boolean(True), dbus.String(token)), signature="bs"))
            elif mode == "refuse":
                reply(dbus.Struct((dbus.Boolean(False), dbus.String(token)), signature="bs"))
            elif mode == "strings":
                reply(dbus.Struct((dbus.String(token), dbus.String(token)), signature="ss"))
            # silent: no answer at all

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    bus_name = dbus.service.BusName(name, bus)
    Authority(bus, path)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del bus_name


if __name__ == "__main__":
    main()
