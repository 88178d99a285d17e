"""Canonical text of D-Bus values as python-dbus received them, so tests
compare what really travelled over the bus with what they meant to send."""

import dbus


def text(value):
    if isinstance(value, dbus.Boolean):
        return "b:" + ("true" if value else "false")
    if isinstance(value, dbus.Byte):
        return "y:%d" % int(value)
    if isinstance(value, dbus.Int16):
        return "n:%d" % int(value)
    if isinstance(value, dbus.UInt16):
        return "q:%d" % int(value)
    if isinstance(value, dbus.Int32):
        return "i:%d" % int(value)
    if isinstance(value, dbus.UInt32):
        return "u:%d" % int(value)
    if isinstance(value, dbus.Int64):
        return "x:%d" % int(value)
    if isinstance(value, dbus.UInt64):
        return "t:%d" % int(value)
    if isinstance(value, dbus.Double):
        return "d:%r" % float(value)
    if isinstance(value, dbus.ObjectPath):
        return "o:" + str(value)
    if isinstance(value, dbus.Signature):
        return "g:" + str(value)
    if isinstance(value, dbus.String):
        return "s:" + str(value)
    if isinstance(value, dbus.types.UnixFd):
        return "h"
    if isinstance(value, dbus.Dictionary):
        inner = ",".join("%s=%s" % (text(k), text(v)) for k, v in sorted(value.items()))
        return "a{%s}[%s]" % (value.signature, inner)
    if isinstance(value, dbus.Array):
        return "a%s[%s]" % (value.signature, ",".join(text(v) for v in value))
    if isinstance(value, dbus.Struct):
        return "(%s)" % ",".join(text(v) for v in value)
    return "?" + repr(value)


def variant_text(value):
    """A value received inside a variant: its level of variant is marked."""
    return "v<%s>" % text(value) if getattr(value, "variant_level", 0) > 0 else text(value)


_CODES = [
    (dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"), (dbus.Int32, "i"),
    (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"), (dbus.Double, "d"), (dbus.ObjectPath, "o"),
    (dbus.Signature, "g"), (dbus.String, "s"), (dbus.types.UnixFd, "h"),
]


def signature(value):
    """The wire signature of an argument as python-dbus received it."""
    if getattr(value, "variant_level", 0) > 0:
        return "v"
    return _bare_signature(value)


def _bare_signature(value):
    if isinstance(value, dbus.Dictionary):
        return "a{%s}" % value.signature
    if isinstance(value, dbus.Array):
        return "a%s" % value.signature
    if isinstance(value, dbus.Struct):
        return "(%s)" % "".join(signature(v) for v in value)
    for kind, code in _CODES:
        if isinstance(value, kind):
            return code
    return "?"
