#!/usr/bin/python3
"""Fake firewalld on a D-Bus system bus, for faults the real one does not produce: error
replies, calls never answered, malformed replies, and the bus name given up and taken again.
Uses python3-dbus with the GLib main loop.

Start (DBUS_SYSTEM_BUS_ADDRESS names the bus):
    firewalld.py
Once it owns "org.fedoraproject.FirewallD1" and serves "/org/fedoraproject/FirewallD1" it
writes the line "ready <unique name>" to standard output. It ends when standard input closes.

Served methods (full name "org.fedoraproject.FirewallD1" + "." + method):
    getDefaultZone ()              -> s   default "public"
    direct.passthrough (s, as)     -> s   default "" (the arguments are logged)
    zone.getZoneOfInterface (s)    -> s   default "public"
Signal: Reloaded () on the object's interface "org.fedoraproject.FirewallD1".

Commands, one per line on standard input; each is answered by one line on standard output:
    reply <method> ok [value...]           answer with the value (the rest of the line)
    reply <method> error <name> [message]  answer with this D-Bus error
    reply <method> noreply                 never answer
    answer [value...]                      answer every call held so far with the value
    reply <method> malformed               answer with an int32 instead of a string
    emit Reloaded                          emit the Reloaded signal
    release | acquire                      give up / take the bus name again
    calls                                  "calls <JSON list>" of [method, args...] since the
                                           last "calls"
Every other answer is "ok", or "error <text>" for a command that fails.
"""

import json
import os
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.fedoraproject.FirewallD1"
PATH = "/org/fedoraproject/FirewallD1"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
replies = {
    "getDefaultZone": ("ok", "public"),
    "direct.passthrough": ("ok", ""),
    "zone.getZoneOfInterface": ("ok", "public"),
}
calls = []
held = []  # callbacks of calls that are never answered


def answer(method, args, ok, err):
    calls.append([method] + args)
    mode, value = replies[method]
    if mode == "ok":
        ok(dbus.String(value))
    elif mode == "error":
        name, _, message = value.partition(" ")
        err(dbus.exceptions.DBusException(message, name=name))
    elif mode == "noreply":
        held.append((ok, err))
    elif mode == "malformed":
        ok(dbus.Int32(7))


class FirewallD(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="", out_signature=None,
                         async_callbacks=("ok", "err"))
    def getDefaultZone(self, ok, err):
        answer("getDefaultZone", [], ok, err)

    @dbus.service.method(NAME + ".direct", in_signature="sas", out_signature=None,
                         async_callbacks=("ok", "err"))
    def passthrough(self, ipv, args, ok, err):
        answer("direct.passthrough", [str(ipv)] + [str(a) for a in args], ok, err)

    @dbus.service.method(NAME + ".zone", in_signature="s", out_signature=None,
                         async_callbacks=("ok", "err"))
    def getZoneOfInterface(self, interface, ok, err):
        answer("zone.getZoneOfInterface", [str(interface)], ok, err)

    @dbus.service.signal(NAME, signature="")
    def Reloaded(self):
        pass


obj = FirewallD(bus, PATH)
bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
loop = GLib.MainLoop()
pending = b""


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def command(line):
    words = line.split(" ")
    if words[0] == "reply" and len(words) >= 3 and words[1] in replies:
        replies[words[1]] = (words[2], " ".join(words[3:]))
        return "ok"
    if words[0] == "answer":
        while held:
            ok, _ = held.pop(0)
            ok(dbus.String(" ".join(words[1:])))
        return "ok"
    if words == ["emit", "Reloaded"]:
        obj.Reloaded()
        return "ok"
    if words == ["release"]:
        bus.release_name(NAME)
        return "ok"
    if words == ["acquire"]:
        bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        return "ok"
    if words == ["calls"]:
        out = json.dumps(calls)
        calls.clear()
        return "calls " + out
    return "error unknown command: " + line


def on_input(fd, condition):
    global pending
    data = os.read(fd, 65536)
    if not data:
        loop.quit()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        try:
            say(command(line.decode()))
        except Exception as e:  # a failing command is answered, the fake goes on
            say("error " + str(e))
    return True


GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, on_input)
say("ready " + bus.get_unique_name())
loop.run()
