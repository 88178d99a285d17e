"""A stand-in for ConsoleKit on a private bus (python3-dbus): its manager,
seats and sessions with the calls and signals ConsoleKit has, plus a
control interface the tests drive.

org.freedesktop.ConsoleKit.Manager at /org/freedesktop/ConsoleKit/Manager:
  GetSeats() -> ao; signals SeatAdded(o), SeatRemoved(o)
org.freedesktop.ConsoleKit.Seat at each seat:
  CanActivateSessions() -> b, GetActiveSession() -> o (ConsoleKit's error
  CkSeatError.Code0 when the seat has none), GetSessions() -> ao;
  signals SessionAdded(o), SessionRemoved(o), ActiveSessionChanged(s)
org.freedesktop.ConsoleKit.Session at each session:
  GetCreationTime, GetDisplayDevice, GetRemoteHostName, GetSessionType,
  GetX11Display, GetX11DisplayDevice, GetLoginSessionId -> s, GetSeatId -> o,
  GetUnixUser -> u, GetIdleHint, IsActive, IsLocal -> b; signal ActiveChanged(b)
org.qvtest.FakeConsoleKit at the manager's path:
  AddSeat(s name)                        adds /org/freedesktop/ConsoleKit/<name>,
                                         emits SeatAdded
  RemoveSeat(s name)                     emits SeatRemoved
  AddSession(s seat, s name, s type, s x11display, s x11device, u uid, b active)
                                         adds the session to the seat, emits
                                         SessionAdded (and ActiveSessionChanged
                                         when active)
  RemoveSession(s seat, s name)          emits SessionRemoved
  SetActive(s name, b active)            emits ActiveChanged

fake_consolekit.py [--gdm <version>]    starts with Seat1 (sessions Session1 on
  :0 /dev/tty7 uid 0, active, and Session2, a LoginWindow on :1 /dev/tty8) and
  Seat2 without sessions; with --gdm also owns org.gnome.DisplayManager,
  whose manager's Version property is <version>. Prints READY.
"""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.ConsoleKit"
BASE = "/org/freedesktop/ConsoleKit/"
MANAGER = "org.freedesktop.ConsoleKit.Manager"
SEAT = "org.freedesktop.ConsoleKit.Seat"
SESSION = "org.freedesktop.ConsoleKit.Session"
CONTROL = "org.qvtest.FakeConsoleKit"
GDM = "org.gnome.DisplayManager"


class NoActiveSession(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.GLib.UnmappedError.CkSeatError.Code0"


class Session(dbus.service.Object):
    def __init__(self, bus, name, seat, kind, display, device, uid, active):
        self.path = BASE + name
        dbus.service.Object.__init__(self, bus, self.path)
        self.seat, self.kind, self.display, self.device = seat, kind, display, device
        self.uid, self.active = uid, active

    @dbus.service.method(SESSION, out_signature="s")
    def GetCreationTime(self):
        return "2024-05-01T08:00:00.000000Z"

    @dbus.service.method(SESSION, out_signature="s")
    def GetDisplayDevice(self):
        return ""

    @dbus.service.method(SESSION, out_signature="s")
    def GetRemoteHostName(self):
        return ""

    @dbus.service.method(SESSION, out_signature="s")
    def GetSessionType(self):
        return self.kind

    @dbus.service.method(SESSION, out_signature="s")
    def GetX11Display(self):
        return self.display

    @dbus.service.method(SESSION, out_signature="s")
    def GetX11DisplayDevice(self):
        return self.device

    @dbus.service.method(SESSION, out_signature="s")
    def GetLoginSessionId(self):
        return "3"

    @dbus.service.method(SESSION, out_signature="o")
    def GetSeatId(self):
        return dbus.ObjectPath(self.seat.path)

    @dbus.service.method(SESSION, out_signature="u")
    def GetUnixUser(self):
        return dbus.UInt32(self.uid)

    @dbus.service.method(SESSION, out_signature="b")
    def GetIdleHint(self):
        return False

    @dbus.service.method(SESSION, out_signature="b")
    def IsActive(self):
        return self.active

    @dbus.service.method(SESSION, out_signature="b")
    def IsLocal(self):
        return True

    @dbus.service.signal(SESSION, signature="b")
    def ActiveChanged(self, active):
        pass


class Seat(dbus.service.Object):
    def __init__(self, bus, name):
        self.path = BASE + name
        dbus.service.Object.__init__(self, bus, self.path)
        self.sessions = []
        self.active = None

    @dbus.service.method(SEAT, out_signature="b")
    def CanActivateSessions(self):
        return True

    @dbus.service.method(SEAT, out_signature="o")
    def GetActiveSession(self):
        if self.active is None:
            raise NoActiveSession("Seat has no active session")
        return dbus.ObjectPath(self.active)

    @dbus.service.method(SEAT, out_signature="ao")
    def GetSessions(self):
        return dbus.Array([dbus.ObjectPath(s.path) for s in self.sessions], signature="o")

    @dbus.service.signal(SEAT, signature="o")
    def SessionAdded(self, path):
        pass

    @dbus.service.signal(SEAT, signature="o")
    def SessionRemoved(self, path):
        pass

    @dbus.service.signal(SEAT, signature="s")
    def ActiveSessionChanged(self, path):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, BASE + "Manager")
        self.bus = bus
        self.seats = {}
        self.sessions = {}

    def add_seat(self, name):
        seat = Seat(self.bus, name)
        self.seats[name] = seat
        return seat

    def add_session(self, seat_name, name, kind, display, device, uid, active):
        seat = self.seats[seat_name]
        session = Session(self.bus, name, seat, kind, display, device, uid, active)
        self.sessions[name] = session
        seat.sessions.append(session)
        if active:
            seat.active = session.path
        return session

    @dbus.service.method(MANAGER, out_signature="ao")
    def GetSeats(self):
        return dbus.Array([dbus.ObjectPath(s.path) for s in self.seats.values()], signature="o")

    @dbus.service.signal(MANAGER, signature="o")
    def SeatAdded(self, path):
        pass

    @dbus.service.signal(MANAGER, signature="o")
    def SeatRemoved(self, path):
        pass

    @dbus.service.method(CONTROL, in_signature="s")
    def AddSeat(self, name):
        self.SeatAdded(dbus.ObjectPath(self.add_seat(name).path))

    @dbus.service.method(CONTROL, in_signature="s")
    def RemoveSeat(self, name):
        seat = self.seats.pop(name)
        seat.remove_from_connection()
        self.SeatRemoved(dbus.ObjectPath(seat.path))

    @dbus.service.method(CONTROL, in_signature="sssssub")
    def AddSession(self, seat_name, name, kind, display, device, uid, active):
        session = self.add_session(seat_name, name, kind, display, device, uid, active)
        seat = self.seats[seat_name]
        seat.SessionAdded(dbus.ObjectPath(session.path))
        if active:
            seat.ActiveSessionChanged(session.path)

    @dbus.service.method(CONTROL, in_signature="ss")
    def RemoveSession(self, seat_name, name):
        session = self.sessions.pop(name)
        seat = self.seats[seat_name]
        seat.sessions.remove(session)
        session.remove_from_connection()
        seat.SessionRemoved(dbus.ObjectPath(session.path))

    @dbus.service.method(CONTROL, in_signature="sb")
    def SetActive(self, name, active):
        session = self.sessions[name]
        session.active = active
        session.ActiveChanged(active)


class GdmManager(dbus.service.Object):
    def __init__(self, bus, version):
        dbus.service.Object.__init__(self, bus, "/org/gnome/DisplayManager/Manager")
        self.version = version

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == "org.gnome.DisplayManager.Manager" and prop == "Version":
            return self.version
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    manager = Manager(bus)
    manager.add_seat("Seat1")
    manager.add_seat("Seat2")
    manager.add_session("Seat1", "Session1", "", ":0", "/dev/tty7", 0, True)
    manager.add_session("Seat1", "Session2", "LoginWindow", ":1", "/dev/tty8", 0, False)
    names = [dbus.service.BusName(NAME, bus, do_not_queue=True)]
    if len(sys.argv) > 2 and sys.argv[1] == "--gdm":
        names.append(dbus.service.BusName(GDM, bus, do_not_queue=True))
        GdmManager(bus, sys.argv[2])
    print("READY", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
