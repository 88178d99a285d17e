"""A stand-in for systemd-logind on a private bus: python3-dbusmock's logind
template (org.freedesktop.login1 with its Manager, seats and sessions),
plus what the template leaves out and the tests drive:

GetSessionByPID(u)            the session of that pid: the one whose Leader
                              is the pid or its nearest ancestor (a session's
                              processes descend from its leader), else
                              logind's error NoSessionForPID; each question
                              prints "GetSessionByPID <pid>"
ActivateSession(s)            what a VT switch does: that session becomes the
                              seat's ActiveSession and the only Active one
                              (PropertiesChanged on each changed object)
org.qvtest.FakeLogind at /org/freedesktop/login1:
  NewSession(s id, s type, u leader, u vtnr, s tty, s display, b active)
                              adds the session and emits SessionNew
  DropSession(s id)           removes it and emits SessionRemoved
  SetActive(s id, b active)   changes Active (PropertiesChanged)
  ToggleActive(s id, u times) flips Active that many times in a row, one
                              PropertiesChanged each
  NewSeat(s id)               adds a seat and emits SeatNew
  DropSeat(s id, b path)      removes the seat and emits SeatRemoved, with
                              its object path as logind does ("so") or
                              with the id alone ("s")
  Malformed(u times)          emits that many SessionNew signals without
                              the path ("s") and SessionRemoved signals with
                              a number for the id and path ("u"): what a
                              broken or hostile owner of logind's name may
                              send

fake_logind.py [<sessions>]   starts with that many tty sessions "c<n>"
                              (leader 1) already on seat0. Prints READY.
"""

import os
import sys

import dbus
import dbus.service
import dbusmock
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
CONTROL = "org.qvtest.FakeLogind"
SESSION = "org.freedesktop.login1.Session"

NEW_SESSION = """
session_id, kind, leader, vtnr, tty, display, active = args
path = self.AddSession(session_id, 'seat0', dbus.UInt32(0), 'root', active)
objects[path].UpdateProperties('org.freedesktop.login1.Session', {
    'Type': kind, 'Leader': dbus.UInt32(leader), 'VTNr': dbus.UInt32(vtnr),
    'TTY': tty, 'Display': display, 'Service': 'login'})
self.EmitSignal('org.freedesktop.login1.Manager', 'SessionNew', 'so', [session_id, dbus.ObjectPath(path)])
"""

DROP_SESSION = """
path = '/org/freedesktop/login1/session/' + args[0]
self.RemoveObject(path)
self.EmitSignal('org.freedesktop.login1.Manager', 'SessionRemoved', 'so', [args[0], dbus.ObjectPath(path)])
"""

NEW_SEAT = """
path = self.AddSeat(args[0])
self.EmitSignal('org.freedesktop.login1.Manager', 'SeatNew', 'so', [args[0], dbus.ObjectPath(path)])
"""

DROP_SEAT = """
path = '/org/freedesktop/login1/seat/' + args[0]
self.RemoveObject(path)
if args[1]:
    self.EmitSignal('org.freedesktop.login1.Manager', 'SeatRemoved', 'so', [args[0], dbus.ObjectPath(path)])
else:
    self.EmitSignal('org.freedesktop.login1.Manager', 'SeatRemoved', 's', [args[0]])
"""

SET_ACTIVE = """
objects['/org/freedesktop/login1/session/' + args[0]].UpdateProperties(
    'org.freedesktop.login1.Session', {'Active': dbus.Boolean(args[1])})
"""

TOGGLE_ACTIVE = """
session = objects['/org/freedesktop/login1/session/' + args[0]]
for _ in range(args[1]):
    active = not bool(session.Get('org.freedesktop.login1.Session', 'Active'))
    session.UpdateProperties('org.freedesktop.login1.Session', {'Active': dbus.Boolean(active)})
"""

MALFORMED = """
for i in range(args[0]):
    self.EmitSignal('org.freedesktop.login1.Manager', 'SessionNew', 's', ['m%d' % i])
    self.EmitSignal('org.freedesktop.login1.Manager', 'SessionRemoved', 'u', [dbus.UInt32(i)])
"""

# As logind, a process belongs to the session of its leader's process tree:
# the pid and its ancestors up to (not including) pid 1 are looked up.
BY_PID = """
print('GetSessionByPID %d' % args[0], flush=True)
leaders = {}
for key, obj in objects.items():
    if '/session/' in key:
        leaders.setdefault(int(obj.Get('org.freedesktop.login1.Session', 'Leader')), key)
pid = int(args[0])
ret = None
while pid > 1 and ret is None:
    if pid in leaders:
        ret = dbus.ObjectPath(leaders[pid])
        break
    try:
        with open('/proc/%d/status' % pid) as status:
            pid = int([l for l in status if l.startswith('PPid:')][0].split()[1])
    except (OSError, IndexError, ValueError):
        break
if ret is None:
    raise dbus.exceptions.DBusException('PID %d does not belong to any known session' % args[0],
                                        name='org.freedesktop.login1.NoSessionForPID')
"""

ACTIVATE = """
target = '/org/freedesktop/login1/session/' + args[0]
if target not in objects:
    raise dbus.exceptions.DBusException('No session ' + args[0], name='org.freedesktop.login1.NoSuchSession')
for key, obj in list(objects.items()):
    if '/session/' in key:
        active = key == target
        if bool(obj.Get('org.freedesktop.login1.Session', 'Active')) != active:
            obj.UpdateProperties('org.freedesktop.login1.Session', {
                'Active': dbus.Boolean(active), 'State': active and 'active' or 'online'})
seat = objects['/org/freedesktop/login1/seat/seat0']
seat.Set('org.freedesktop.login1.Seat', 'ActiveSession', (args[0], dbus.ObjectPath(target)))
seat.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [
    'org.freedesktop.login1.Seat',
    {'ActiveSession': dbus.Struct((args[0], dbus.ObjectPath(target)), signature='so', variant_level=1)}, []])
"""


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
    name = dbus.service.BusName(NAME, bus, allow_replacement=True, replace_existing=True, do_not_queue=True)
    # The mock logs every call and signal to standard output unless told
    # otherwise; with many sessions that fills the pipe of a reader that
    # only waits for READY.
    main_object = dbusmock.mockobject.DBusMockObject(name, PATH, MANAGER, {}, os.devnull, False)
    main_object.AddTemplate("logind", {})
    main_object.AddMethod(MANAGER, "GetSessionByPID", "u", "o", BY_PID)
    main_object.AddMethod(MANAGER, "ActivateSession", "s", "", ACTIVATE)
    main_object.AddMethod(CONTROL, "NewSession", "ssuussb", "", NEW_SESSION)
    main_object.AddMethod(CONTROL, "DropSession", "s", "", DROP_SESSION)
    main_object.AddMethod(CONTROL, "SetActive", "sb", "", SET_ACTIVE)
    main_object.AddMethod(CONTROL, "ToggleActive", "su", "", TOGGLE_ACTIVE)
    main_object.AddMethod(CONTROL, "NewSeat", "s", "", NEW_SEAT)
    main_object.AddMethod(CONTROL, "DropSeat", "sb", "", DROP_SEAT)
    main_object.AddMethod(CONTROL, "Malformed", "u", "", MALFORMED)
    for index in range(count):
        main_object.AddSession("c%d" % index, "seat0", dbus.UInt32(0), "root", index == 0)
        dbusmock.mockobject.objects["/org/freedesktop/login1/session/c%d" % index].UpdateProperties(
            SESSION, {"Type": "tty", "VTNr": dbus.UInt32(0), "TTY": "pts/%d" % index, "Service": "sshd"})
    print("READY", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
