"""The remote end of the D-Bus client tests: owns org.qvtest.Echo and
answers on /org/qvtest/Echo, interface org.qvtest.Echo.

Describe(...)       any arguments -> the message signature and the values as
                    canonical text, one string "<signature>|<text>;<text>"
Value(name)         -> one value of the named kind inside a variant
Fd()                -> a file descriptor (of /dev/null)
Nothing()           -> no value
Fail()              -> the error org.qvtest.Error.Failed "it failed"
Slow(ms)            -> the text "slow" after ms milliseconds
Emit(text)          emits Changed(text) on /org/qvtest/Echo
Flood(count)        emits Changed("flood") count times in a row, then answers
Bytes(count)        -> count bytes (i % 251 each) as ay
Ints(count)         -> count int32 values as ai
"""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from typed_text import signature, variant_text  # noqa: E402

NAME = "org.qvtest.Echo"
PATH = "/org/qvtest/Echo"
IFACE = "org.qvtest.Echo"

VALUES = {
    "bool": dbus.Boolean(True, variant_level=1),
    "byte": dbus.Byte(200, variant_level=1),
    "int16": dbus.Int16(-300, variant_level=1),
    "uint16": dbus.UInt16(60000, variant_level=1),
    "int32": dbus.Int32(-70000, variant_level=1),
    "uint32": dbus.UInt32(4000000000, variant_level=1),
    "int64": dbus.Int64(-5000000000, variant_level=1),
    "uint64": dbus.UInt64(18000000000000000000, variant_level=1),
    "double": dbus.Double(2.5, variant_level=1),
    "string": dbus.String("grüße", variant_level=1),
    "path": dbus.ObjectPath("/org/qvtest/Thing", variant_level=1),
    "signature": dbus.Signature("a{sv}", variant_level=1),
    "strings": dbus.Array(["a", "b", "c"], signature="s", variant_level=1),
    "struct": dbus.Struct((dbus.Int32(7), dbus.String("seven")), variant_level=1),
    "dict": dbus.Dictionary({"one": dbus.Int32(1, variant_level=1),
                             "two": dbus.String("2", variant_level=1),
                             "list": dbus.Array([dbus.UInt32(3)], signature="u", variant_level=1)},
                            signature="sv", variant_level=1),
    "emptydict": dbus.Dictionary({}, signature="sv", variant_level=1),
    "intkeys": dbus.Dictionary({dbus.Int32(1): "a"}, signature="is", variant_level=1),
}


class Echo(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature=None, out_signature="s")
    def Describe(self, *args):
        return "".join(signature(a) for a in args) + "|" + ";".join(variant_text(a) for a in args)

    @dbus.service.method(IFACE, in_signature="s", out_signature="v")
    def Value(self, name):
        return VALUES[name]

    @dbus.service.method(IFACE, in_signature="", out_signature="h")
    def Fd(self):
        return dbus.types.UnixFd(os.open("/dev/null", os.O_RDONLY))

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Nothing(self):
        pass

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Fail(self):
        raise dbus.exceptions.DBusException("it failed", name="org.qvtest.Error.Failed")

    @dbus.service.method(IFACE, in_signature="u", out_signature="s", async_callbacks=("reply", "error"))
    def Slow(self, ms, reply, error):
        GLib.timeout_add(int(ms), lambda: (reply("slow"), False)[1])

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def Emit(self, text):
        self.Changed(text)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def Flood(self, count):
        for _ in range(count):
            self.Changed("flood")

    @dbus.service.method(IFACE, in_signature="u", out_signature="ay", byte_arrays=True)
    def Bytes(self, count):
        pattern = bytes(i % 251 for i in range(251))
        return dbus.ByteArray((pattern * (count // 251 + 1))[:count])

    @dbus.service.method(IFACE, in_signature="u", out_signature="ai")
    def Ints(self, count):
        return dbus.Array(range(count), signature="i")

    @dbus.service.signal(IFACE, signature="s")
    def Changed(self, text):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    name = dbus.service.BusName(NAME, bus)
    Echo(bus, PATH)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
