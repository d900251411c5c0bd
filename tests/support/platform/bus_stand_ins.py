#!/usr/bin/python3
"""Stand-ins for the system services the host reaches over D-Bus, on a private bus named by
DBUS_STARTER_ADDRESS (the test's own dbus-daemon):

  bus_stand_ins.py logind LOG [--refuse]         org.freedesktop.login1.Manager.Inhibit
  bus_stand_ins.py notifications LOG [--refuse]  org.freedesktop.Notifications.Notify

Each appends one JSON line per event to LOG: {"event": "ready"} once its name is owned; for logind
{"event": "take", "what", "who", "why", "mode"} and {"event": "release"} when every copy of the
inhibitor descriptor has been closed; for notifications {"event": "notify", "app", "summary", "body"}.
--refuse answers every call with an error instead."""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROLE, LOG = sys.argv[1], sys.argv[2]
REFUSE = "--refuse" in sys.argv[3:]


def log(**event):
    with open(LOG, "a") as f:
        f.write(json.dumps(event, ensure_ascii=False) + "\n")


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class Logind(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if REFUSE:
            raise Refused("Permission denied")
        read_end, write_end = os.pipe()
        log(event="take", what=str(what), who=str(who), why=str(why), mode=str(mode))

        def released(fd, condition):
            log(event="release")
            os.close(fd)
            return False
        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, released)
        answer = dbus.types.UnixFd(write_end)  # a copy of its own; ours goes at once
        os.close(write_end)
        return answer


class Notifications(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if REFUSE:
            raise Refused("No notifications here")
        log(event="notify", app=str(app), summary=str(summary), body=str(body))
        return dbus.UInt32(1)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_STARTER_ADDRESS"])
    if ROLE == "logind":
        name = dbus.service.BusName("org.freedesktop.login1", bus)
        service = Logind(bus, "/org/freedesktop/login1")
    else:
        name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        service = Notifications(bus, "/org/freedesktop/Notifications")
    log(event="ready")
    GLib.MainLoop().run()
    del name, service


main()
