"""Times blocking method calls to the bus daemon's GetId through python3-dbus
(its C binding over libdbus), for comparison with the D-Bus client.

dbus_roundtrip.py <address> <calls> -> prints nanoseconds per call"""

import sys
import time

import dbus


def main():
    address, calls = sys.argv[1], int(sys.argv[2])
    bus = dbus.bus.BusConnection(address)
    proxy = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    get_id = proxy.get_dbus_method("GetId", "org.freedesktop.DBus")
    for _ in range(200):
        get_id()
    start = time.perf_counter_ns()
    for _ in range(calls):
        get_id()
    print((time.perf_counter_ns() - start) // calls, flush=True)


if __name__ == "__main__":
    main()
