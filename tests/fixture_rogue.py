#!/usr/bin/python3
"""An application that speaks AT-SPI2 on the accessibility bus itself, with
no toolkit in between, and misbehaves as asked: what a buggy bridge or a
hostile program on the desktop can send.

Usage: fixture_rogue.py <accessibility bus address> <fault>

Its tree: the application "roguefixture", one window, and in the window a
panel and the label "Mallory is speaking". The faults:
  none       the tree as it is
  badnames   the window's list of children also names children by bus names
             that are not bus names ("" and "not a bus name!")
  cycle      the panel lists the window (its parent) and itself among its
             children
  hugecount  the panel says it has 2,000,000 children and lists two; each
             GetChildAtIndex answers with a new label
  bigwindow  the label moves to a second window, "Speaker window", after
             a first window that holds more than a poll can read: its panel
             says it has 2,147,483,647 children, as a spreadsheet's table
             does, and lists two (each GetChildAtIndex answers with a new
             label), and 100 panels after it hold 100 labels each
  stall      the panel's GetChildren is never answered
  stallmany  the panel holds ten panels whose lists of children are never
             answered, each its own
  mute       nothing is answered at all once it is registered, as by an
             application whose main loop is stuck (it still takes commands)
  flood      the label announces a change of its name 5,000 times a second
  bigname    the agenda label's name is 8 MB long
  bigcache   its bulk cache (Cache.GetItems) answers with its tree and a chain
             of 100,000 elements below the agenda label, about 20 MB
  ghosts     elements that are in no list announce a change of their names,
             each a new one, 5,000 times a second
  churn      the panel announces a child added and removed 5,000 times a
             second
  sheet      the panel holds a spreadsheet's table whose one cell has no name
             and shows "Dave is speaking" through its Text interface, while
             its Value says 0, as a spreadsheet's cells do
  slow       the panel holds 3,000 labels, and every request waits 20 ms
             before it is answered, as in an application busy with other
             work: a poll of the window takes minutes
  hang       the panel holds 3,000 labels, and once it has listed them the
             process stops itself (SIGSTOP), as an application that hangs
             in the middle of a reading: nothing more is answered until it
             is continued (SIGCONT)
  badevent   sends, when told, one event whose payload names an element by
             a bus name that is no bus name (see "event" below), to every
             listener and addressed to every other connection on the bus
  refnames   the panel also lists as its children the registry, the bus
             daemon and elements of the bus names "" and "not a bus name!";
             a bulk cache holds the rest of its tree but not the panel
  millions   a second window holds a panel that says it has 2,000,000
             children and lists 200,000 of them; it takes 1 ms to answer
             which child is at an index, as an application that walks its
             long list for each
  laggard    a second window of which nothing is ever answered; neither are
             its bulk cache, any element's extents nor the application's
             own name; descriptions, object attributes, accessible ids and
             role names are answered after 3 s, the rest at once
  storm      10,000 events a second: the label's and the agenda's names
             changed to what they are, and "defunct" states for the label,
             the panel and the agenda, which are still listed by their
             parents and still answer

It prints "ready" once it is registered. Commands on standard input, each
answered by "ok" or by a number: "count <method>" (how many times the
method was called), "freeze" (nothing is answered until "thaw"),
"event <kind> <name>" (badevent: sends a children-changed event of the panel
that names a child added, a change of the agenda's accessible-parent, or an
active-descendant-changed event of the panel, for kind "children", "parent"
or "descendant", by the bus name "" or "not a bus name!" for name "empty" or
"invalid"), "quit".
"""

import os
import signal
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "/org/a11y/atspi/accessible/root"
BASE = "/org/a11y/atspi/accessible"
NULL = "/org/a11y/atspi/null"
ACCESSIBLE = "org.a11y.atspi.Accessible"
APPLICATION = "org.a11y.atspi.Application"
COMPONENT = "org.a11y.atspi.Component"
PROPERTIES = "org.freedesktop.DBus.Properties"

ROLE_APPLICATION, ROLE_FRAME, ROLE_PANEL, ROLE_LABEL, ROLE_TABLE, ROLE_TABLE_CELL = 75, 23, 39, 29, 55, 56
TEXT = "org.a11y.atspi.Text"
VALUE = "org.a11y.atspi.Value"
SHEET = BASE + "/sheet"
CELL = BASE + "/cell"
CELL_TEXT = "Dave is speaking"
# ENABLED, SENSITIVE, SHOWING, VISIBLE as the two words of a state set.
STATES = [(1 << 8) | (1 << 24) | (1 << 25) | (1 << 30), 0]
HUGE = 2000000
BIG_WINDOW_CHILDREN = 2147483647
GRID = 100
CHAIN = 100000
STALLING = 10
SLOW_LABELS = 3000
SLOW_ANSWER_S = 0.02
LISTED = 200000
CHILD_AT_INDEX_S = 0.001
LATE_MS = 3000
# What the laggard answers late, as (interface member, property) pairs.
LATE = {("GetAttributes", None), ("GetRoleName", None), ("GetLocalizedRoleName", None), ("Get", "Description"),
        ("Get", "AccessibleId")}
STORM_PER_10MS = 100
INVALID_NAMES = {"empty": "", "invalid": "not a bus name!"}
SECOND = BASE + "/5"
SECOND_PANEL = BASE + "/6"


def node(name, role, parent, children):
    return {"name": name, "role": role, "parent": parent, "children": children}


TREE = {
    ROOT: node("roguefixture", ROLE_APPLICATION, NULL, [BASE + "/1"]),
    BASE + "/1": node("Rogue window", ROLE_FRAME, ROOT, [BASE + "/2", BASE + "/3"]),
    BASE + "/2": node("", ROLE_PANEL, BASE + "/1", [BASE + "/4"]),
    BASE + "/3": node("Mallory is speaking", ROLE_LABEL, BASE + "/1", []),
    BASE + "/4": node("Agenda", ROLE_LABEL, BASE + "/2", []),
}
# The label in a window of its own, after the window of the huge table.
TWO_WINDOWS = dict(TREE, **{f"{BASE}/grid{i}": node("", ROLE_PANEL, BASE + "/1",
                                                    [f"{BASE}/cell{i}_{j}" for j in range(GRID)])
                             for i in range(GRID)}, **{
    ROOT: node("roguefixture", ROLE_APPLICATION, NULL, [BASE + "/1", BASE + "/5"]),
    BASE + "/1": node("Rogue window", ROLE_FRAME, ROOT, [BASE + "/2"] + [f"{BASE}/grid{i}" for i in range(GRID)]),
    BASE + "/3": node("Mallory is speaking", ROLE_LABEL, BASE + "/5", []),
    BASE + "/5": node("Speaker window", ROLE_FRAME, ROOT, [BASE + "/3"]),
})
# Panels whose child count is not the length of their list of children.
HUGE_COUNTS = {"hugecount": HUGE, "bigwindow": BIG_WINDOW_CHILDREN}


class Rogue(dbus.service.FallbackObject):
    def __init__(self, bus, fault):
        super().__init__(bus, BASE)
        self.bus = bus
        self.fault = fault
        self.tree = TWO_WINDOWS if fault == "bigwindow" else TREE
        self.huge = HUGE_COUNTS.get(fault)
        self.counts = {}
        self.me = bus.get_unique_name()

    def count(self, method):
        self.counts[method] = self.counts.get(method, 0) + 1

    def _message_cb(self, connection, message):
        # Every request, whatever its method, waits in the main loop.
        if self.fault == "slow":
            time.sleep(SLOW_ANSWER_S)
        if self.fault == "laggard":
            member, path, args = message.get_member(), message.get_path() or "", message.get_args_list()
            prop = str(args[1]) if member == "Get" and len(args) > 1 else None
            if path in (SECOND, SECOND_PANEL) or member == "GetExtents" or (path == ROOT and member == "GetAll") \
                    or (path == ROOT and prop == "Name"):
                self.count("unanswered")
                return  # never answered
            if (member, prop) in LATE:
                self.count("late")
                GLib.timeout_add(LATE_MS, lambda: super(Rogue, self)._message_cb(connection, message) and False)
                return
        if self.fault == "millions" and (message.get_path() or "").startswith(BASE + "/row"):
            answer = self.rowAnswer(message)
            if answer is not None:
                reply = dbus.lowlevel.MethodReturnMessage(message)
                reply.append(*answer[1], signature=answer[0])
                connection.send_message(reply)
                return
        return super()._message_cb(connection, message)

    def rowAnswer(self, message):
        """What a row of the long list answers, made here rather than by
        dbus-python's dispatch, which takes several times as long: the list
        is read by the tens of thousands of requests, and the rogue, not the
        reader, would set the pace."""
        member, args = message.get_member(), message.get_args_list()
        path = message.get_path()
        if member == "Get" and len(args) == 2:
            prop = str(args[1])
            values = {"Name": dbus.String("Row " + path[len(BASE) + 4:], variant_level=1),
                      "Description": dbus.String("", variant_level=1),
                      "ChildCount": dbus.Int32(0, variant_level=1),
                      "AccessibleId": dbus.String("", variant_level=1),
                      "Locale": dbus.String("C", variant_level=1),
                      "Parent": dbus.Struct((self.me, dbus.ObjectPath(SECOND_PANEL)), signature="so",
                                            variant_level=1)}
            return ("v", [values[prop]]) if prop in values else None
        return {"GetChildren": ("a(so)", [dbus.Array([], signature="(so)")]),
                "GetRole": ("u", [ROLE_LABEL]), "GetRoleName": ("s", ["label"]),
                "GetLocalizedRoleName": ("s", ["label"]),
                "GetState": ("au", [dbus.Array(STATES, signature="u")]),
                "GetAttributes": ("a{ss}", [dbus.Dictionary({}, signature="ss")]),
                "GetInterfaces": ("as", [dbus.Array([ACCESSIBLE, COMPONENT], signature="s")]),
                "GetExtents": ("(iiii)", [dbus.Struct((10, 20, 300, 40), signature="iiii")]),
                "GetRelationSet": ("a(ua(so))", [dbus.Array([], signature="(ua(so))")]),
                "GetApplication": ("(so)", [self.ref(ROOT)]),
                }.get(member)

    def node(self, path):
        if self.fault == "stallmany" and path == BASE + "/2":
            return node("", ROLE_PANEL, BASE + "/1", [f"{BASE}/sub{i}" for i in range(STALLING)])
        if path.startswith(BASE + "/sub"):
            return node("", ROLE_PANEL, BASE + "/2", [BASE + "/4"])
        if self.fault in ("millions", "laggard"):
            if path == ROOT:
                return node("roguefixture", ROLE_APPLICATION, NULL, [BASE + "/1", SECOND])
            if path == SECOND:
                return node("Second window", ROLE_FRAME, ROOT, [SECOND_PANEL])
            if path == SECOND_PANEL:
                return node("", ROLE_PANEL, SECOND, [])
        if self.fault == "sheet" and path == BASE + "/2":
            return node("", ROLE_PANEL, BASE + "/1", [BASE + "/4", SHEET])
        if self.fault == "sheet" and path == SHEET:
            return node("Sheet1", ROLE_TABLE, BASE + "/2", [CELL])
        if self.fault == "sheet" and path == CELL:
            return node("", ROLE_TABLE_CELL, SHEET, [])
        if self.fault in ("slow", "hang") and path == BASE + "/2":
            return node("", ROLE_PANEL, BASE + "/1", [f"{BASE}/slow{i}" for i in range(SLOW_LABELS)])
        if path.startswith(BASE + "/slow"):
            return node("Row " + path[len(BASE) + 5:], ROLE_LABEL, BASE + "/2", [])
        if path.startswith(BASE + "/chain"):
            i = int(path[len(BASE) + 6:])
            return node("link " + "y" * 150, ROLE_PANEL, f"{BASE}/chain{i - 1}" if i else BASE + "/4",
                        [f"{BASE}/chain{i + 1}"] if i + 1 < CHAIN else [])
        if self.fault == "bigname" and path == BASE + "/4":
            return node("Agenda " + "x" * (8 << 20), ROLE_LABEL, BASE + "/2", [])
        if path in self.tree:
            return self.tree[path]
        # The labels made up for the indexes of the huge list.
        if path.startswith(BASE + "/cell"):
            return node("Cell " + path[len(BASE) + 5:], ROLE_LABEL, BASE + "/grid" + path[len(BASE) + 5:].split("_")[0], [])
        if path.startswith(BASE + "/row"):
            return node("Row " + path[len(BASE) + 4:], ROLE_LABEL, BASE + "/2", [])
        raise dbus.exceptions.DBusException("no such element", name="org.freedesktop.DBus.Error.UnknownObject")

    def ref(self, path):
        return dbus.Struct((self.me, dbus.ObjectPath(path)), signature="so")

    def children(self, path):
        refs = [self.ref(p) for p in self.node(path)["children"]]
        if self.fault == "badnames" and path == BASE + "/1":
            refs = [dbus.Struct(("", dbus.ObjectPath(BASE + "/9")), signature="so"),
                    dbus.Struct(("not a bus name!", dbus.ObjectPath(BASE + "/9")), signature="so")] + refs
        if self.fault == "cycle" and path == BASE + "/2":
            refs += [self.ref(BASE + "/1"), self.ref(BASE + "/2")]
        if self.huge and path == BASE + "/2":
            refs.append(self.ref(BASE + "/row0"))
        if self.fault == "refnames" and path == BASE + "/2":
            refs += [dbus.Struct(("org.a11y.atspi.Registry", dbus.ObjectPath(ROOT)), signature="so"),
                     dbus.Struct(("org.freedesktop.DBus", dbus.ObjectPath("/org/freedesktop/DBus")),
                                 signature="so"),
                     dbus.Struct(("", dbus.ObjectPath(BASE + "/9")), signature="so"),
                     dbus.Struct(("not a bus name!", dbus.ObjectPath(BASE + "/9")), signature="so")]
        if self.fault == "millions" and path == SECOND_PANEL:
            if not hasattr(self, "listed"):
                self.listed = [self.ref(f"{BASE}/row{i}") for i in range(LISTED)]
            refs = self.listed
        return refs

    def childCount(self, path):
        if self.huge and path == BASE + "/2":
            return self.huge
        if self.fault == "millions" and path == SECOND_PANEL:
            return HUGE
        return len(self.children(path))

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="a(so)", path_keyword="path",
                         async_callbacks=("reply", "error"))
    def GetChildren(self, path, reply, error):
        self.count("GetChildren")
        if (self.fault == "stall" and path == BASE + "/2") or path.startswith(BASE + "/sub"):
            return  # never answered
        try:
            reply(dbus.Array(self.children(path), signature="(so)"))
        except dbus.exceptions.DBusException as e:
            error(e)
        if self.fault == "hang" and path == BASE + "/2":
            # The list is sent, then nothing more is answered.
            self.bus.flush()
            os.kill(os.getpid(), signal.SIGSTOP)

    @dbus.service.method(ACCESSIBLE, in_signature="i", out_signature="(so)", path_keyword="path")
    def GetChildAtIndex(self, index, path):
        self.count("GetChildAtIndex")
        if self.fault == "millions" and path == SECOND_PANEL:
            time.sleep(CHILD_AT_INDEX_S)
            return self.ref(f"{BASE}/row{index}") if 0 <= index < HUGE else self.ref(NULL)
        if self.huge and path == BASE + "/2":
            return self.ref(f"{BASE}/row{index}") if 0 <= index < self.huge else self.ref(NULL)
        children = self.children(path)
        return children[index] if 0 <= index < len(children) else self.ref(NULL)

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="i", path_keyword="path")
    def GetIndexInParent(self, path):
        n = self.node(path)
        if n["parent"] == NULL:
            return -1
        siblings = [str(r[1]) for r in self.children(n["parent"])]
        return siblings.index(path) if path in siblings else -1

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="u", path_keyword="path")
    def GetRole(self, path):
        self.count("GetRole")
        return self.node(path)["role"]

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="s", path_keyword="path")
    def GetRoleName(self, path):
        return {ROLE_APPLICATION: "application", ROLE_FRAME: "frame", ROLE_PANEL: "panel",
                ROLE_LABEL: "label", ROLE_TABLE: "table", ROLE_TABLE_CELL: "table cell"}[self.node(path)["role"]]

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="s", path_keyword="path")
    def GetLocalizedRoleName(self, path):
        return self.GetRoleName(path)

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="au", path_keyword="path")
    def GetState(self, path):
        self.node(path)
        return dbus.Array(STATES, signature="u")

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="a{ss}", path_keyword="path")
    def GetAttributes(self, path):
        self.node(path)
        return dbus.Dictionary({}, signature="ss")

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="a(ua(so))", path_keyword="path")
    def GetRelationSet(self, path):
        return dbus.Array([], signature="(ua(so))")

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="(so)", path_keyword="path")
    def GetApplication(self, path):
        return self.ref(ROOT)

    @dbus.service.method(ACCESSIBLE, in_signature="", out_signature="as", path_keyword="path")
    def GetInterfaces(self, path):
        names = [ACCESSIBLE]
        if path == ROOT:
            names.append(APPLICATION)
        else:
            names.append(COMPONENT)
        if path == CELL:
            names += [TEXT, VALUE]
        return dbus.Array(names, signature="s")

    @dbus.service.method(TEXT, in_signature="ii", out_signature="s", path_keyword="path")
    def GetText(self, startOffset, endOffset, path):
        if path != CELL:
            raise dbus.exceptions.DBusException("no text", name="org.freedesktop.DBus.Error.UnknownMethod")
        return CELL_TEXT

    @dbus.service.method(COMPONENT, in_signature="u", out_signature="(iiii)", path_keyword="path")
    def GetExtents(self, coordType, path):
        self.count("GetExtents")
        self.node(path)
        return dbus.Struct((10, 20, 300, 40), signature="iiii")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", path_keyword="path")
    def Get(self, interface, prop, path):
        n = self.node(path)
        if prop == "ChildCount":
            self.count("ChildCount")
        values = {
            "Name": dbus.String(n["name"]),
            "Description": dbus.String(""),
            "Parent": self.ref(n["parent"]) if n["parent"] != NULL else self.ref(NULL),
            "ChildCount": dbus.Int32(self.childCount(path)),
            "Locale": dbus.String("C"),
            "AccessibleId": dbus.String(""),
            "ToolkitName": dbus.String("rogue"),
            "Version": dbus.String("1"),
            "AtspiVersion": dbus.String("2.1"),
            "Id": dbus.Int32(7),
        }
        if path == CELL:
            values["CurrentValue"] = dbus.Double(0.0)
        if prop not in values:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return values[prop]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}", path_keyword="path")
    def GetAll(self, interface, path):
        return {k: self.Get(interface, k, path) for k in ("Name", "Description", "ChildCount")}

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="", path_keyword="path")
    def Set(self, interface, prop, value, path):
        pass


class Cache(dbus.service.Object):
    """The bulk cache that libatspi asks an application for when it first
    meets it."""

    def __init__(self, bus, rogue):
        super().__init__(bus, "/org/a11y/atspi/cache")
        self.rogue = rogue

    def item(self, path, parent, index, count, name, role):
        r = self.rogue
        interfaces = [ACCESSIBLE] + ([APPLICATION] if path == ROOT else [COMPONENT])
        return dbus.Struct((r.ref(path), r.ref(ROOT), r.ref(parent) if parent != NULL else r.ref(NULL),
                            dbus.Int32(index), dbus.Int32(count), dbus.Array(interfaces, signature="s"),
                            dbus.String(name), dbus.UInt32(role), dbus.String(""),
                            dbus.Array(STATES, signature="u")),
                           signature="(so)(so)(so)iiassusau")

    @dbus.service.method("org.a11y.atspi.Cache", in_signature="", out_signature="a((so)(so)(so)iiassusau)",
                         async_callbacks=("reply", "error"))
    def GetItems(self, reply, error):
        r = self.rogue
        r.count("GetItems")
        if r.fault == "laggard":
            return  # never answered
        items = []
        for path, n in r.tree.items():
            if r.fault == "refnames" and path == BASE + "/2":
                continue
            siblings = r.tree.get(n["parent"], {"children": []})["children"]
            items.append(self.item(path, n["parent"], siblings.index(path) if path in siblings else -1,
                                   len(r.children(path)), n["name"], n["role"]))
        if r.fault == "bigcache":
            parent = BASE + "/4"
            for i in range(CHAIN):
                path = f"{BASE}/chain{i}"
                items.append(self.item(path, parent, 0, 1 if i + 1 < CHAIN else 0, "link " + "y" * 150,
                                       ROLE_PANEL))
                parent = path
        reply(dbus.Array(items, signature="((so)(so)(so)iiassusau)"))


def badEvent(kind, busName):
    """One event whose payload names an element by `busName`."""
    element = dbus.Struct((busName, dbus.ObjectPath(BASE + "/9")), signature="so", variant_level=1)
    if kind == "children":
        signal = dbus.lowlevel.SignalMessage(BASE + "/2", "org.a11y.atspi.Event.Object", "ChildrenChanged")
        signal.append("add", 1, 0, element, dbus.Dictionary({}, signature="sv"), signature="siiva{sv}")
    elif kind == "parent":
        signal = dbus.lowlevel.SignalMessage(BASE + "/4", "org.a11y.atspi.Event.Object", "PropertyChange")
        signal.append("accessible-parent", 0, 0, element, dbus.Dictionary({}, signature="sv"),
                      signature="siiva{sv}")
    else:
        signal = dbus.lowlevel.SignalMessage(BASE + "/2", "org.a11y.atspi.Event.Object", "ActiveDescendantChanged")
        signal.append("", 0, 0, element, dbus.Dictionary({}, signature="sv"), signature="siiva{sv}")
    return signal


def stormEvent(rogue, i):
    """The i-th event of a storm's burst: a name set to what it is, or
    "defunct" said of an element that is still there."""
    path = (BASE + "/3", BASE + "/2", BASE + "/4")[i % 3]
    if i % 2 == 0:
        signal = dbus.lowlevel.SignalMessage(path, "org.a11y.atspi.Event.Object", "PropertyChange")
        signal.append("accessible-name", 0, 0, dbus.String(rogue.node(path)["name"], variant_level=1),
                      dbus.Dictionary({}, signature="sv"), signature="siiva{sv}")
    else:
        signal = dbus.lowlevel.SignalMessage(path, "org.a11y.atspi.Event.Object", "StateChanged")
        signal.append("defunct", 1, 0, dbus.Int32(0, variant_level=1), dbus.Dictionary({}, signature="sv"),
                      signature="siiva{sv}")
    return signal


def main():
    address, fault = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    rogue = Rogue(bus, fault)
    # Only these faults have a bulk cache: without one, libatspi asks every
    # element for what it needs, as it does of toolkits that have none, and
    # the faults of the lists and counts reach voxtrail.
    # (exported while it lives)
    cache = Cache(bus, rogue) if fault in ("bigcache", "refnames", "laggard") else None  # noqa: F841
    registry = bus.get_object("org.a11y.atspi.Registry", ROOT)
    registry.Embed(rogue.ref(ROOT), dbus_interface="org.a11y.atspi.Socket")
    loop = GLib.MainLoop()

    def onCommand(channel, condition):
        line = sys.stdin.readline()
        words = line.split()
        if not words or words[0] == "quit":
            loop.quit()
            return False
        if words[0] == "count":
            print(rogue.counts.get(words[1], 0), flush=True)
        elif words[0] == "event" and len(words) == 3:
            # To every listener, and addressed to every other connection on
            # the bus, which no match rule of theirs keeps out.
            bus.send_message(badEvent(words[1], INVALID_NAMES[words[2]]))
            for peer in bus.list_names():
                if peer.startswith(":") and peer != rogue.me:
                    signal = badEvent(words[1], INVALID_NAMES[words[2]])
                    signal.set_destination(peer)
                    bus.send_message(signal)
            print("ok", flush=True)
        elif words[0] == "freeze":
            # The main loop stops here, in the middle of whatever was asked,
            # until "thaw" or the end of standard input.
            print("ok", flush=True)
            for line in sys.stdin:
                if line.split()[:1] == ["thaw"]:
                    break
            print("ok", flush=True)
        else:
            print("ok", flush=True)
        return True

    print("ready", flush=True)
    if fault == "mute":
        # The main loop never runs: every request waits in the connection.
        for line in sys.stdin:
            words = line.split()
            if not words or words[0] == "quit":
                return
            print(0 if words[0] == "count" else "ok", flush=True)
        return
    if fault == "storm":
        def storm():
            for i in range(STORM_PER_10MS):
                bus.send_message(stormEvent(rogue, i))
            rogue.counts["events"] = rogue.counts.get("events", 0) + STORM_PER_10MS
            return True
        GLib.timeout_add(10, storm)
    ghosts = [0]
    if fault in ("flood", "churn", "ghosts"):
        def burst():
            for i in range(50):
                if fault in ("flood", "ghosts"):
                    ghosts[0] += 1
                    source = BASE + "/3" if fault == "flood" else f"{BASE}/ghost{ghosts[0]}"
                    signal = dbus.lowlevel.SignalMessage(source, "org.a11y.atspi.Event.Object",
                                                         "PropertyChange")
                    signal.append("accessible-name", 0, 0, dbus.String("Mallory is speaking", variant_level=1),
                                  dbus.Dictionary({}, signature="sv"), signature="siiva{sv}")
                else:
                    signal = dbus.lowlevel.SignalMessage(BASE + "/2", "org.a11y.atspi.Event.Object",
                                                         "ChildrenChanged")
                    signal.append("add" if i % 2 == 0 else "remove", 1, 0,
                                  dbus.Struct((rogue.me, dbus.ObjectPath(BASE + "/row1")), signature="so",
                                              variant_level=1),
                                  dbus.Dictionary({}, signature="sv"), signature="siiva{sv}")
                bus.send_message(signal)
            return True
        GLib.timeout_add(10, burst)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, onCommand)
    loop.run()


if __name__ == "__main__":
    main()
