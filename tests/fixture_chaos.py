#!/usr/bin/python3
"""An application that speaks AT-SPI2 on the accessibility bus itself and
answers every call at random, from a seed: what a program on the desktop
that is broken, or means harm, can send to every client of the bus.

Usage: fixture_chaos.py <accessibility bus address> <seed>

The seed makes a tree (the application "chaosfixture", one to three windows
of panels, labels and buttons, some labels saying "<name> is speaking") and
a temper: how often a call gets which kind of answer, and how many events a
second it sends. Each call is answered in one of these ways:
  right      what its tree says; the tree itself holds references that name
             no bus name ("", "not a bus name!"), the registry, the bus
             daemon, a connection that is not there and objects that do not
             exist, and counts of children in the billions
  signature  a value of another signature
  error      an error, of a known name or not
  never      no answer at all
  late       the right answer after 0.5 to 6 s
  badref     the right answer with its references to elements replaced by
             ones that name invalid bus names or objects that do not exist
  huge       a value of the right signature made huge: a text of megabytes,
             a list of 50,000 references, a count of 2,000,000,000
How often a call is answered right is drawn for each seed, from half the
time to nineteen times in twenty; in half the seeds the first call of each
method on each object is always answered right, and only later ones at
random. The answer to the n-th call of a method on an object follows from
the seed, the method, the object and n alone, so a run does not depend on the
order in which the calls came. Calls made by the registry daemon are answered right:
the chaos is aimed at the clients, not at the desktop.

Its bulk cache (org.a11y.atspi.Cache.GetItems) answers the same ways, with
random items beside those of its tree; its direct connection offer
(org.a11y.atspi.Application.GetApplicationBusAddress) answers with an
address that leads nowhere, or at random. Its events, a burst every 10 ms,
are drawn from the seed too: children-changed, property changes (name,
description, parent, role), state changes (defunct among them),
active-descendant-changed, bounds, windows created and destroyed, and the
cache's items added and removed, with payloads that name invalid bus names
and objects that do not exist, and now and then a payload of another
signature altogether; a quarter of them are addressed to one of the other
connections on the bus rather than sent to every listener.

It prints "ready" once it is registered. Commands on standard input: "busname"
(answered by its unique name on the bus), "calls" (how many calls it was
sent), "quit".
"""

import random
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "/org/a11y/atspi/accessible/root"
BASE = "/org/a11y/atspi/accessible"
NULL = "/org/a11y/atspi/null"
CACHE = "/org/a11y/atspi/cache"
ACCESSIBLE = "org.a11y.atspi.Accessible"
APPLICATION = "org.a11y.atspi.Application"
COMPONENT = "org.a11y.atspi.Component"
TEXT = "org.a11y.atspi.Text"
PROPERTIES = "org.freedesktop.DBus.Properties"
EVENT_OBJECT = "org.a11y.atspi.Event.Object"
EVENT_WINDOW = "org.a11y.atspi.Event.Window"
EVENT_CACHE = "org.a11y.atspi.Cache"

ROLE_APPLICATION, ROLE_FRAME, ROLE_PANEL, ROLE_LABEL, ROLE_PUSH_BUTTON = 75, 23, 39, 29, 43
ROLE_NAMES = {ROLE_APPLICATION: "application", ROLE_FRAME: "frame", ROLE_PANEL: "panel",
              ROLE_LABEL: "label", ROLE_PUSH_BUTTON: "push button"}
# ENABLED, SENSITIVE, SHOWING, VISIBLE as the two words of a state set.
STATES = [(1 << 8) | (1 << 24) | (1 << 25) | (1 << 30), 0]
ITEM = "(so)(so)(so)iiassusau"

INVALID_NAMES = ["", "not a bus name!"]
# Names that are bus names but name no application: the registry and the
# bus daemon answer what an element is asked in their own way, and a unique
# name that nobody holds answers nothing.
FOREIGN_NAMES = ["org.a11y.atspi.Registry", "org.freedesktop.DBus", ":1.99999"]
KINDS = ["right", "signature", "error", "never", "late", "badref", "huge"]
ERRORS = ["org.freedesktop.DBus.Error.Failed", "org.freedesktop.DBus.Error.UnknownMethod",
          "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.NoReply",
          "org.freedesktop.DBus.Error.InvalidArgs", "org.a11y.Chaos.Error.Whatever"]
SPEAKERS = ["Ann", "Ben", "Cleo", "Dan", "Eve"]
HUGE_TEXT = 2 << 20
HUGE_LIST = 50000
HUGE_COUNT = 2000000000
# Signatures a value of "another signature" is drawn from.
OTHER_SIGNATURES = ["", "s", "i", "u", "b", "d", "o", "g", "v", "as", "au", "ai", "ay", "(so)", "a(so)",
                    "(iiii)", "a{ss}", "a{sv}", "(si)", "(so)(so)", "ss", "a((so)(so)(so)iiassusau)",
                    "a((so)(so)(so)a(so)assusau)", "av", "aa(so)", "x", "t", "(sos)", "a{uv}"]
EVENT_SIGNATURES = ["", "s", "siiv", "siivs", "siiva{ss}", "iiiva{sv}", "siiv(so)", "v", "a{sv}", "sii"]


def ref(name, path):
    return dbus.Struct((name, dbus.ObjectPath(path)), signature="so")


def makeTree(rng, me):
    """path -> element: name, role, parent, children (references), count
    (what ChildCount says), text, id."""
    tree = {}
    serial = [0]

    def new(name, role, parent):
        serial[0] += 1
        path = f"{BASE}/{serial[0]}"
        tree[path] = {"name": name, "role": role, "parent": parent, "children": [], "count": None,
                      "id": f"el-{serial[0]}" if rng.random() < 0.5 else ""}
        return path

    def grow(path, depth):
        for _ in range(rng.randint(0, 5 if depth < 5 else 0)):
            if len(tree) > 90:
                return
            kind = rng.random()
            if kind < 0.35:
                child = new("", ROLE_PANEL, path)
                grow(child, depth + 1)
            elif kind < 0.7:
                text = rng.choice(SPEAKERS) + " is speaking" if rng.random() < 0.3 else f"Row {rng.randint(0, 99)}"
                child = new(text, ROLE_LABEL, path)
            else:
                child = new(rng.choice(["Mute", "Leave", "Chat", ""]), ROLE_PUSH_BUTTON, path)
            tree[path]["children"].append(ref(me, child))
            # Now and then a reference that leads nowhere, among the others.
            if rng.random() < 0.15:
                tree[path]["children"].append(badRef(rng, me))
        if rng.random() < 0.1:
            tree[path]["count"] = rng.choice([HUGE_COUNT, 2147483647, -1, -2147483648, 1000000])

    tree[ROOT] = {"name": "chaosfixture", "role": ROLE_APPLICATION, "parent": NULL, "children": [],
                  "count": None, "id": ""}
    for w in range(rng.randint(1, 3)):
        win = new(f"Chaos window {w}", ROLE_FRAME, ROOT)
        tree[ROOT]["children"].append(ref(me, win))
        grow(win, 1)
    return tree


def badRef(rng, me):
    r = rng.random()
    if r < 0.4:
        return ref(rng.choice(INVALID_NAMES), rng.choice([ROOT, f"{BASE}/1", f"{BASE}/nowhere"]))
    if r < 0.7:
        return ref(rng.choice(FOREIGN_NAMES), rng.choice([ROOT, "/org/freedesktop/DBus", f"{BASE}/1"]))
    if r < 0.9:
        return ref(me, f"{BASE}/nowhere{rng.randint(0, 1 << 30)}")
    return ref(me, NULL)


def completeTypes(sig):
    """The complete types of a signature, in order."""
    types, i = [], 0
    while i < len(sig):
        j = typeEnd(sig, i)
        types.append(sig[i:j])
        i = j
    return types


def typeEnd(sig, i):
    c = sig[i]
    if c == "a":
        return typeEnd(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        j = i + 1
        while sig[j] != close:
            j = typeEnd(sig, j)
        return j + 1
    return i + 1


def randomText(rng, huge=False):
    if huge:
        # HUGE_TEXT bytes of UTF-8.
        unit = rng.choice(["x", "é", "speaking "])
        return unit * (HUGE_TEXT // len(unit.encode()))
    return rng.choice(["", "Ann is speaking", "\u202etsil", "ünïcødé ✓", "a" * rng.randint(0, 300),
                       "not a bus name!", ":1.1", "/org/a11y/atspi/null", "speaking"])


def randomValue(rng, t, me, huge=False, depth=0):
    """A value of the complete type `t`, dbus-python typed."""
    c = t[0]
    if c == "y":
        return dbus.Byte(rng.randint(0, 255))
    if c == "b":
        return dbus.Boolean(rng.random() < 0.5)
    if c == "n":
        return dbus.Int16(rng.randint(-32768, 32767))
    if c == "q":
        return dbus.UInt16(rng.randint(0, 65535))
    if c == "i":
        return dbus.Int32(HUGE_COUNT if huge else rng.choice([0, 1, -1, 7, 2147483647, -2147483648,
                                                              rng.randint(-100, 100)]))
    if c == "u":
        return dbus.UInt32(rng.choice([0, 1, 4294967295, rng.randint(0, 200), 1 << 31]))
    if c == "x":
        return dbus.Int64(rng.choice([0, -1, (1 << 63) - 1, -(1 << 63)]))
    if c == "t":
        return dbus.UInt64(rng.choice([0, (1 << 64) - 1]))
    if c == "d":
        return dbus.Double(rng.choice([0.0, -1.5, 1e308, float("inf"), float("nan")]))
    if c == "s":
        return dbus.String(randomText(rng, huge))
    if c == "o":
        return dbus.ObjectPath(rng.choice([ROOT, NULL, f"{BASE}/1", f"{BASE}/nowhere", "/"]))
    if c == "g":
        return dbus.Signature(rng.choice(["", "s", "a{sv}", "(so)"]))
    if c == "v":
        inner = rng.choice(OTHER_SIGNATURES[1:]) if depth < 3 else "s"
        inner = completeTypes(inner)[0]
        value = randomValue(rng, inner, me, huge, depth + 1)
        return withVariantLevel(value, inner)
    if c == "a" and t[1] == "{":
        key, val = completeTypes(t[2:-1])
        n = 10000 if huge else rng.randint(0, 4)
        return dbus.Dictionary({randomValue(rng, key, me, False, depth + 1): randomValue(rng, val, me, False,
                                                                                       depth + 1)
                                for _ in range(n)}, signature=key + val)
    if c == "a":
        elem = t[1:]
        if elem == "(so)" and rng.random() < 0.5:
            n = HUGE_LIST if huge else rng.randint(0, 6)
            return dbus.Array([badRef(rng, me) if rng.random() < 0.5 else ref(me, f"{BASE}/{rng.randint(1, 99)}")
                               for _ in range(n)], signature="(so)")
        n = (HUGE_LIST if elem in ("(so)", "u", "i", "y") else 1000) if huge else rng.randint(0, 4)
        if depth > 2:
            n = min(n, 2)
        return dbus.Array([randomValue(rng, elem, me, False, depth + 1) for _ in range(n)], signature=elem)
    if c == "(":
        inner = t[1:-1]
        if inner == "so":
            return badRef(rng, me) if rng.random() < 0.7 else ref(me, f"{BASE}/{rng.randint(1, 99)}")
        return dbus.Struct([randomValue(rng, x, me, huge, depth + 1) for x in completeTypes(inner)],
                           signature=inner)
    raise ValueError(t)


def withVariantLevel(value, t):
    """The same value, marked to be sent inside a variant."""
    if isinstance(value, dbus.Struct):
        return dbus.Struct(tuple(value), signature=t[1:-1], variant_level=1)
    if isinstance(value, dbus.Dictionary):
        return dbus.Dictionary(dict(value), signature=value.signature, variant_level=1)
    if isinstance(value, dbus.Array):
        return dbus.Array(list(value), signature=value.signature, variant_level=1)
    return type(value)(value, variant_level=1)


class Chaos:
    def __init__(self, bus, seed):
        self.bus = bus
        self.seed = seed
        self.me = bus.get_unique_name()
        rng = random.Random(f"tree:{seed}")
        self.tree = makeTree(rng, self.me)
        # The temper: how often each kind of answer comes, and the events.
        temper = random.Random(f"temper:{seed}")
        # Right half the time or more, so that a reader gets past the first
        # answers and deeper into what the tree and the answers hold; the
        # rest shared at random among the other kinds.
        right = temper.uniform(0.5, 0.95)
        shares = [temper.random() for _ in KINDS[1:]]
        self.weights = [right] + [(1 - right) * x / sum(shares) for x in shares]
        # In half the seeds the first call of each method on each object is
        # answered right, and only the calls after it at random: a reader
        # builds its record of the tree, and then hears it contradicted.
        self.firstRight = temper.random() < 0.5
        self.eventsPerBurst = temper.choice([0, 2, 5, 10, 20])
        self.calls = {}
        self.total = 0
        self.registry = ""
        self.peers = []
        self.events = random.Random(f"events:{seed}")

    # -- what the tree says -------------------------------------------------

    def element(self, path):
        if path in self.tree:
            return self.tree[path]
        # An index beyond a list says something made up, as a lying count
        # invites.
        if path.startswith(BASE + "/made"):
            return {"name": "Made up " + path[-6:], "role": ROLE_LABEL, "parent": f"{BASE}/1", "children": [],
                    "count": None, "id": ""}
        return None

    def item(self, path):
        n = self.tree[path]
        siblings = self.tree[n["parent"]]["children"] if n["parent"] in self.tree else []
        index = next((i for i, r in enumerate(siblings) if str(r[1]) == path), -1)
        count = n["count"] if n["count"] is not None else len(n["children"])
        interfaces = [ACCESSIBLE] + ([APPLICATION] if path == ROOT else [COMPONENT])
        if n["role"] == ROLE_LABEL:
            interfaces.append(TEXT)
        return dbus.Struct((ref(self.me, path), ref(self.me, ROOT), ref(self.me, n["parent"]), dbus.Int32(index),
                            dbus.Int32(count), dbus.Array(interfaces, signature="s"), dbus.String(n["name"]),
                            dbus.UInt32(n["role"]), dbus.String(""), dbus.Array(STATES, signature="u")),
                           signature=ITEM)

    def right(self, msg, rng):
        """(signature, values) of the right answer, or an error name."""
        iface, member, path = msg.get_interface(), msg.get_member(), msg.get_path()
        args = msg.get_args_list()
        if member == "GetItems":
            items = [self.item(p) for p in self.tree]
            for _ in range(rng.randint(0, 5)):
                items.append(randomValue(rng, "(" + ITEM + ")", self.me))
            rng.shuffle(items)
            return "a(" + ITEM + ")", [dbus.Array(items, signature="(" + ITEM + ")")]
        if member == "GetApplicationBusAddress":
            return "s", [rng.choice(["", "not an address", "unix:path=/nonexistent/chaos-bus",
                                     "tcp:host=256.0.0.1,port=0", "unix:abstract=chaos-nowhere,guid=00"])]
        if member == "Introspect":
            return "s", ["<node/>"]
        if member == "Ping":
            return "", []
        n = self.element(path)
        if n is None:
            return "org.freedesktop.DBus.Error.UnknownObject"
        count = n["count"] if n["count"] is not None else len(n["children"])
        if member == "GetChildren":
            return "a(so)", [dbus.Array(n["children"], signature="(so)")]
        if member == "GetChildAtIndex":
            i = args[0] if args else -1
            if 0 <= i < len(n["children"]):
                return "(so)", [n["children"][i]]
            if 0 <= i < count:
                return "(so)", [ref(self.me, f"{BASE}/made{i:06d}")]
            return "(so)", [ref(self.me, NULL)]
        if member == "GetIndexInParent":
            siblings = self.tree[n["parent"]]["children"] if n["parent"] in self.tree else []
            return "i", [next((i for i, r in enumerate(siblings) if str(r[1]) == path), -1)]
        if member == "GetRole":
            return "u", [n["role"]]
        if member in ("GetRoleName", "GetLocalizedRoleName"):
            return "s", [ROLE_NAMES[n["role"]]]
        if member == "GetState":
            return "au", [dbus.Array(STATES, signature="u")]
        if member == "GetAttributes":
            return "a{ss}", [dbus.Dictionary({"toolkit": "chaos"}, signature="ss")]
        if member == "GetRelationSet":
            return "a(ua(so))", [dbus.Array([], signature="(ua(so))")]
        if member == "GetApplication":
            return "(so)", [ref(self.me, ROOT)]
        if member == "GetInterfaces":
            names = [ACCESSIBLE] + ([APPLICATION] if path == ROOT else [COMPONENT])
            if n["role"] == ROLE_LABEL:
                names.append(TEXT)
            return "as", [dbus.Array(names, signature="s")]
        if member == "GetText":
            return "s", [n["name"]]
        if member == "GetExtents":
            return "(iiii)", [dbus.Struct((10, 20, 300, 40), signature="iiii")]
        if member in ("GetPosition", "GetSize"):
            return "ii", [dbus.Int32(10), dbus.Int32(20)]
        if iface == PROPERTIES and member in ("Get", "GetAll"):
            values = {
                "Name": dbus.String(n["name"], variant_level=1),
                "Description": dbus.String("", variant_level=1),
                "Parent": dbus.Struct((self.me, dbus.ObjectPath(n["parent"])), signature="so", variant_level=1),
                "ChildCount": dbus.Int32(count, variant_level=1),
                "Locale": dbus.String("C", variant_level=1),
                "AccessibleId": dbus.String(n["id"], variant_level=1),
                "ToolkitName": dbus.String("chaos", variant_level=1),
                "Version": dbus.String("1", variant_level=1),
                "AtspiVersion": dbus.String("2.1", variant_level=1),
                "Id": dbus.Int32(7, variant_level=1),
                "CharacterCount": dbus.Int32(len(n["name"]), variant_level=1),
            }
            if member == "GetAll":
                return "a{sv}", [dbus.Dictionary(values, signature="sv")]
            prop = str(args[1]) if len(args) > 1 else ""
            if prop not in values:
                return "org.freedesktop.DBus.Error.UnknownProperty"
            return "v", [values[prop]]
        if member == "Set":
            return "", []
        return "org.freedesktop.DBus.Error.UnknownMethod"

    # -- answering ------------------------------------------------------------

    def onMessage(self, connection, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        member, path = msg.get_member() or "", msg.get_path() or ""
        n = self.calls.get((member, path), 0)
        self.calls[(member, path)] = n + 1
        self.total += 1
        rng = random.Random(f"call:{self.seed}:{member}:{path}:{n}")
        kind = rng.choices(KINDS, self.weights)[0]
        if msg.get_sender() == self.registry or (self.firstRight and n == 0):
            kind = "right"
        try:
            reply = self.answer(msg, kind, rng)
        except Exception as e:  # a value dbus-python refuses: an error instead
            reply = dbus.lowlevel.ErrorMessage(msg, "org.freedesktop.DBus.Error.Failed", repr(e)[:200])
        if reply is None or msg.get_no_reply():
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if kind == "late":
            GLib.timeout_add(rng.randint(500, 6000), lambda: (connection.send_message(reply), False)[1])
        else:
            connection.send_message(reply)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def answer(self, msg, kind, rng):
        if kind == "never":
            return None
        if kind == "error":
            return dbus.lowlevel.ErrorMessage(msg, rng.choice(ERRORS), randomText(rng))
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        if kind == "signature":
            sig = rng.choice(OTHER_SIGNATURES)
            values = [randomValue(rng, t, self.me) for t in completeTypes(sig)]
            if values:
                reply.append(*values, signature=sig)
            return reply
        right = self.right(msg, rng)
        if isinstance(right, str):
            return dbus.lowlevel.ErrorMessage(msg, right, "no")
        sig, values = right
        if kind in ("badref", "huge") and sig:
            values = [self.spoil(v, t, kind, rng) for v, t in zip(values, completeTypes(sig))]
        if values:
            reply.append(*values, signature=sig)
        return reply

    def spoil(self, value, t, kind, rng):
        """The right value with its references made bad, or made huge."""
        if t == "(so)":
            return badRef(rng, self.me) if kind == "badref" else value
        if t == "a(so)":
            if kind == "badref":
                return dbus.Array([badRef(rng, self.me) for _ in value] + [badRef(rng, self.me)], signature="(so)")
            return dbus.Array([badRef(rng, self.me) if i % 7 == 0 else ref(self.me, f"{BASE}/made{i:06d}")
                               for i in range(HUGE_LIST)], signature="(so)")
        if t == "v" and isinstance(value, dbus.Struct):
            bad = badRef(rng, self.me)
            return dbus.Struct(tuple(bad), signature="so", variant_level=1)
        if kind == "huge":
            if t == "s":
                return dbus.String(randomText(rng, True))
            if t == "i":
                return dbus.Int32(HUGE_COUNT)
            if t == "v" and isinstance(value, dbus.String):
                return dbus.String(randomText(rng, True), variant_level=1)
            if t == "v" and isinstance(value, dbus.Int32):
                return dbus.Int32(HUGE_COUNT, variant_level=1)
            if t == "au":
                return dbus.Array([4294967295] * HUGE_LIST, signature="u")
            if t == "a{ss}":
                return dbus.Dictionary({f"k{i}": "v" * 20 for i in range(10000)}, signature="ss")
        if t.startswith("a(") and t.endswith(ITEM + ")"):
            items = list(value)
            if kind == "badref":
                items = [dbus.Struct((badRef(rng, self.me),) + tuple(it)[1:], signature=ITEM) for it in items]
            else:
                items += [randomValue(rng, "(" + ITEM + ")", self.me) for _ in range(2000)]
            return dbus.Array(items, signature="(" + ITEM + ")")
        return value

    # -- events ---------------------------------------------------------------

    def someEvent(self):
        rng = self.events
        paths = list(self.tree)
        path = rng.choice(paths) if rng.random() < 0.8 else f"{BASE}/ghost{rng.randint(0, 1 << 20)}"
        r = rng.random()
        refValue = badRef(rng, self.me) if rng.random() < 0.5 else ref(self.me, rng.choice(paths))
        asVariant = dbus.Struct(tuple(refValue), signature="so", variant_level=1)
        props = dbus.Dictionary({}, signature="sv")
        if rng.random() < 0.2:
            props = randomValue(rng, "a{sv}", self.me)
        if r < 0.2:
            sig, iface, member = "siiva{sv}", EVENT_OBJECT, "ChildrenChanged"
            values = [rng.choice(["add", "remove", "add:system", "insert", ""]), rng.randint(-1, 5), 0,
                      asVariant, props]
        elif r < 0.4:
            sig, iface, member = "siiva{sv}", EVENT_OBJECT, "PropertyChange"
            prop = rng.choice(["accessible-name", "accessible-description", "accessible-parent",
                               "accessible-role", "accessible-value", "accessible-id", "accessible-table-caption"])
            value = {"accessible-parent": asVariant, "accessible-role": dbus.UInt32(rng.randint(0, 200),
                                                                                    variant_level=1),
                     "accessible-name": dbus.String(rng.choice(SPEAKERS) + " is speaking", variant_level=1)
                     }.get(prop, randomValue(rng, "v", self.me))
            values = [prop, 0, 0, value, props]
        elif r < 0.55:
            sig, iface, member = "siiva{sv}", EVENT_OBJECT, "StateChanged"
            values = [rng.choice(["defunct", "showing", "visible", "focused", "busy", "stale", "??"]),
                      rng.randint(0, 1), 0, dbus.Int32(0, variant_level=1), props]
        elif r < 0.65:
            sig, iface, member = "siiva{sv}", EVENT_OBJECT, "ActiveDescendantChanged"
            values = ["", 0, 0, asVariant, props]
        elif r < 0.72:
            sig, iface, member = "siiva{sv}", EVENT_OBJECT, "BoundsChanged"
            values = ["", 0, 0, dbus.Struct((0, 0, 10, 10), signature="iiii", variant_level=1), props]
        elif r < 0.78:
            sig, iface = "siiva{sv}", EVENT_WINDOW
            member = rng.choice(["Create", "Destroy", "Activate", "Deactivate"])
            values = ["", 0, 0, dbus.String("", variant_level=1), props]
        elif r < 0.84:
            sig, iface, member = "(" + ITEM + ")", EVENT_CACHE, "AddAccessible"
            item = self.item(rng.choice(paths)) if rng.random() < 0.5 else randomValue(rng, "(" + ITEM + ")",
                                                                                       self.me)
            values = [item]
            path = CACHE
        elif r < 0.88:
            sig, iface, member = "(so)", EVENT_CACHE, "RemoveAccessible"
            values = [refValue]
            path = CACHE
        else:
            # A payload of another signature under a known event's name.
            sig = rng.choice(EVENT_SIGNATURES)
            iface = rng.choice([EVENT_OBJECT, EVENT_WINDOW, EVENT_CACHE, "org.a11y.atspi.Event.Focus"])
            member = rng.choice(["ChildrenChanged", "PropertyChange", "StateChanged", "ActiveDescendantChanged",
                                 "AddAccessible", "RemoveAccessible", "Focus", "Create"])
            values = [randomValue(rng, t, self.me) for t in completeTypes(sig)]
        signal = dbus.lowlevel.SignalMessage(path, iface, member)
        if values:
            signal.append(*values, signature=sig)
        return signal

    def burst(self):
        for _ in range(self.eventsPerBurst):
            try:
                signal = self.someEvent()
                # Now and then addressed to one connection, which no match
                # rule of its own keeps out.
                if self.peers and self.events.random() < 0.25:
                    signal.set_destination(self.events.choice(self.peers))
                self.bus.send_message(signal)
            except Exception:
                pass
        return True

    def findPeers(self):
        """The other connections on the bus, but the registry's."""
        try:
            self.peers = sorted(str(n) for n in self.bus.list_names()
                                if n.startswith(":") and n not in (self.me, self.registry))
        except dbus.DBusException:
            pass
        return True


def main():
    address, seed = sys.argv[1], int(sys.argv[2])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    chaos = Chaos(bus, seed)
    chaos.registry = bus.get_name_owner("org.a11y.atspi.Registry")
    bus.add_message_filter(chaos.onMessage)
    registry = bus.get_object("org.a11y.atspi.Registry", ROOT)
    registry.Embed(ref(chaos.me, ROOT), dbus_interface="org.a11y.atspi.Socket")
    loop = GLib.MainLoop()

    def onCommand(channel, condition):
        words = sys.stdin.readline().split()
        if not words or words[0] == "quit":
            loop.quit()
            return False
        if words[0] == "busname":
            print(chaos.me, flush=True)
        elif words[0] == "calls":
            print(chaos.total, flush=True)
        else:
            print("ok", flush=True)
        return True

    print("ready", flush=True)
    if chaos.eventsPerBurst:
        chaos.findPeers()
        GLib.timeout_add(10, chaos.burst)
        GLib.timeout_add(200, chaos.findPeers)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, onCommand)
    loop.run()


if __name__ == "__main__":
    main()
