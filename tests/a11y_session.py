#!/usr/bin/python3
"""A private desktop session with an accessibility bus, for the end-to-end
tests, the benchmark and the demo of voxtrail on Linux.

startSession() starts, under one temporary directory, a session bus, an X
server, the accessibility bus launcher and the registry daemon; startFixture()
adds the GTK meeting window of tests/fixture_app.py. stopSession() ends every
process by its pid (the accessibility bus that the launcher starts included)
and removes the directory. Nothing here touches the user's own session.

Run as a program it also offers:
  --demo [seconds]                  a sample meeting window: `voxtrail trust`, an
                                    excerpt of `voxtrail dump`, then `voxtrail watch`
                                    printing speakers live while a label changes,
                                    then a clean teardown
  --read <bundleId> [depth] [nodes] (inside a session) an independent pyatspi
                                    reading of an application, as voxtrail's
                                    dump object
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

# The tests, benchmarks and demos reach these through this module too.
from proc_support import descendantsOf, endPid, endProcess, isGone, readLine, readTail, waitUntil  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_APP = os.path.join(HERE, "fixture_app.py")
FIXTURE_NAME = "meetfixture"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
REGISTRY_DAEMON = "/usr/libexec/at-spi2-registryd"
# Deadlines for a step that takes a fraction of a second on an idle machine:
# they only matter when a test is about to fail, so they are generous enough
# for a machine that is busy with other work.
START_TIMEOUT = 60.0
COMMAND_TIMEOUT = 60.0
# libdbus's own default for a call.
CALL_TIMEOUT_MS = 25000

# Variables of the caller's own desktop that must not leak into the private one.
FOREIGN_VARIABLES = ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY",
                     "WAYLAND_DISPLAY", "XAUTHORITY", "NO_AT_BRIDGE", "GTK_MODULES")


def busCall(env, address, dest, path, iface, method, args=None, reply="", timeoutMs=CALL_TIMEOUT_MS):
    from gi.repository import Gio, GLib
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        result = conn.call_sync(dest, path, iface, method, args,
                                GLib.VariantType.new(reply) if reply else None,
                                Gio.DBusCallFlags.NO_AUTO_START, timeoutMs, None)
        return result.unpack() if result is not None else None
    finally:
        conn.close_sync(None)


def setEnabled(s, enabled):
    """Turns the session's accessibility switch (org.a11y.Status IsEnabled) on or off."""
    from gi.repository import GLib
    busCall(None, s.env["DBUS_SESSION_BUS_ADDRESS"], "org.a11y.Bus", "/org/a11y/bus",
            "org.freedesktop.DBus.Properties", "Set",
            GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", enabled))))

def nameHasOwner(address, name):
    from gi.repository import GLib
    try:
        return busCall(None, address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]
    except Exception:
        return False


WAYLAND_SOCKET = "wayland-voxtrail"


def startWeston(s, env):
    """A headless Wayland compositor in place of the X server: GTK and Qt
    windows then draw on Wayland, where GTK 3 draws its own title bar."""
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={WAYLAND_SOCKET}",
                               "--idle-time=0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env)
    s.processes.append(weston)
    socket = os.path.join(env["XDG_RUNTIME_DIR"], WAYLAND_SOCKET)
    if not waitUntil(lambda: os.path.exists(socket) or weston.poll() is not None, START_TIMEOUT) \
            or weston.poll() is not None:
        raise RuntimeError("weston did not start")
    env.update(WAYLAND_DISPLAY=WAYLAND_SOCKET, GDK_BACKEND="wayland", QT_QPA_PLATFORM="wayland")


def startSession(wayland=False):
    """Starts the private session and returns its record (see stopSession);
    with `wayland`, on a headless weston instead of Xvfb."""
    root = tempfile.mkdtemp(prefix="voxtrail-a11y-")
    s = types.SimpleNamespace(root=root, processes=[], fixtures=[], env=None, a11yAddress=None)
    try:
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if k not in FOREIGN_VARIABLES}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), GSETTINGS_BACKEND="memory",
                   LC_ALL="C.UTF-8")

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                                f"--address=unix:path={root}/bus", "--print-address=1"],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env, text=True)
        s.processes.append(bus)
        address = readLine(bus.stdout, START_TIMEOUT)
        if not address:
            raise RuntimeError("the session bus did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()

        if wayland:
            startWeston(s, env)
        else:
            readFd, writeFd = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writeFd), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"],
                                    pass_fds=(writeFd,), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            s.processes.append(xvfb)
            os.close(writeFd)
            with os.fdopen(readFd) as displayPipe:
                display = readLine(displayPipe, START_TIMEOUT)
            if not display:
                raise RuntimeError("Xvfb did not start")
            env["DISPLAY"] = ":" + display.strip()

        launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately", "--a11y=1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
        s.processes.append(launcher)
        # Asking for the address before the launcher owns its name would
        # make the session bus start a second launcher.
        if not waitUntil(lambda: nameHasOwner(env["DBUS_SESSION_BUS_ADDRESS"], "org.a11y.Bus"), START_TIMEOUT):
            raise RuntimeError("the accessibility bus launcher did not start")
        s.a11yAddress = busCall(None, env["DBUS_SESSION_BUS_ADDRESS"], "org.a11y.Bus", "/org/a11y/bus",
                                "org.a11y.Bus", "GetAddress", None, "(s)")[0]

        registry = subprocess.Popen([REGISTRY_DAEMON], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
        s.processes.append(registry)
        if not waitUntil(lambda: nameHasOwner(s.a11yAddress, "org.a11y.atspi.Registry"), START_TIMEOUT):
            raise RuntimeError("the registry daemon did not start")
        s.env = env
        return s
    except BaseException:
        stopSession(s)
        raise


def stopSession(s):
    for proc in list(s.fixtures):
        endProcess(proc)
    for proc in reversed(s.processes):
        endProcess(proc)
    shutil.rmtree(s.root, ignore_errors=True)


def restartRegistry(s):
    """Ends the registry daemon and starts a new one in its place."""
    old = next(p for p in s.processes if p.args == [REGISTRY_DAEMON])
    endProcess(old)
    s.processes.remove(old)
    registry = subprocess.Popen([REGISTRY_DAEMON], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=s.env)
    s.processes.append(registry)
    if not waitUntil(lambda: nameHasOwner(s.a11yAddress, "org.a11y.atspi.Registry"), START_TIMEOUT):
        raise RuntimeError("the registry daemon did not start again")
    return registry


def registryProcess(s):
    return next(p for p in s.processes if p.args == [REGISTRY_DAEMON])


def sessionPids(s):
    return [p.pid for p in s.processes + s.fixtures]


def registeredPids(s):
    """Process ids of the applications registered on the accessibility bus."""
    from gi.repository import GLib
    try:
        children = busCall(None, s.a11yAddress, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                           "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))")[0]
        return [busCall(None, s.a11yAddress, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                        GLib.Variant("(s)", (name,)), "(u)")[0] for name, _ in children]
    except Exception:
        return []


def namedPython(s, name):
    """A copy of the system Python under the session's folder, named `name`:
    a fixture run by it has `name` as its executable, by which voxtrail finds
    an application that never tells its own name."""
    folder = os.path.join(s.root, "bin")
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        shutil.copy(os.path.realpath(sys.executable), path)
    return path


def startFixture(s, big=0, tree=0, name=None, trap=0):
    """Starts the meeting window and waits until it is on the accessibility bus."""
    args = [sys.executable, FIXTURE_APP] + (["--big", str(big)] if big else [])
    args += (["--tree", str(tree)] if tree else []) + (["--name", name] if name else [])
    args += ["--trap", str(trap)] if trap else []
    app = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=s.env, text=True)
    s.fixtures.append(app)
    if readLine(app.stdout, START_TIMEOUT + big / 200 + tree / 2000) != "ready\n":
        raise RuntimeError("the fixture application did not start")
    if not waitUntil(lambda: app.pid in registeredPids(s), START_TIMEOUT):
        raise RuntimeError("the fixture application did not register")
    return app


def startSessionWithFixture():
    """A session with the meeting window in it; when the window fails to
    start, the session is torn down before the error goes on."""
    s = startSession()
    try:
        return s, startFixture(s)
    except BaseException:
        stopSession(s)
        raise


def command(app, line, timeout=COMMAND_TIMEOUT):
    """Sends one command to the fixture and waits for its acknowledgement."""
    app.stdin.write(line + "\n")
    app.stdin.flush()
    if readLine(app.stdout, timeout) != "ok\n":
        raise RuntimeError(f"the fixture did not carry out {line!r}")


def quitFixture(s, app, timeout=COMMAND_TIMEOUT):
    app.stdin.write("quit\n")
    app.stdin.flush()
    try:
        app.wait(timeout)
    except subprocess.TimeoutExpired:
        pass
    endProcess(app)
    s.fixtures.remove(app)


# ---------------------------------------------------------------------------
# An independent reading with pyatspi, in the form of voxtrail's dump object.

# AT-SPI role names (as pyatspi spells them) with a macOS counterpart.
MAC_ROLES = {
    "frame": "AXWindow", "window": "AXWindow", "dialog": "AXWindow", "application": "AXApplication",
    "label": "AXStaticText", "static": "AXStaticText", "caption": "AXStaticText",
    "push button": "AXButton", "toggle button": "AXCheckBox",
    "check box": "AXCheckBox", "radio button": "AXRadioButton",
    "filler": "AXGroup", "panel": "AXGroup", "section": "AXGroup", "grouping": "AXGroup",
    "form": "AXGroup", "paragraph": "AXGroup", "list item": "AXGroup",
    "entry": "AXTextField", "text": "AXTextField", "password text": "AXTextField",
    "document text": "AXTextArea", "slider": "AXSlider", "document web": "AXWebArea",
    "document frame": "AXWebArea", "scroll pane": "AXScrollArea", "scroll bar": "AXScrollBar",
    "viewport": "AXGroup", "list": "AXList", "list box": "AXList", "table": "AXTable",
    "tree table": "AXOutline", "tree": "AXOutline", "table row": "AXRow", "table cell": "AXCell",
    "menu bar": "AXMenuBar", "menu": "AXMenu", "popup menu": "AXMenu", "menu item": "AXMenuItem",
    "check menu item": "AXMenuItem", "radio menu item": "AXMenuItem",
    "combo box": "AXComboBox", "image": "AXImage", "icon": "AXImage", "link": "AXLink",
    "heading": "AXHeading", "progress bar": "AXProgressIndicator", "level bar": "AXLevelIndicator",
    "tool bar": "AXToolbar", "page tab list": "AXTabGroup", "page tab": "AXRadioButton",
    "split pane": "AXSplitGroup", "spin button": "AXIncrementor", "tool tip": "AXHelpTag",
    "date editor": "AXDateField", "color chooser": "AXColorWell", "separator": "AXSplitter",
    "menu button": "AXMenuButton", "canvas": "AXGroup", "drawing area": "AXGroup",
}


def readAccessible(acc, frames=True):
    """The members voxtrail's dump writes for one element, read afresh."""
    node = {}
    roleName = acc.getRoleName()
    node["role"] = MAC_ROLES.get(roleName, roleName)
    node["roleDesc"] = acc.getLocalizedRoleName()
    for key, text in (("title", acc.name), ("desc", acc.description)):
        if text:
            node[key] = text
    value = None
    ifaces = acc.get_interfaces()
    # The text is the value where it is what the element shows: editable
    # text, and the Text of a label, a text field or a table cell.
    showsText = node["role"] in ("AXStaticText", "AXTextField", "AXTextArea", "AXCell")
    if "EditableText" in ifaces or (showsText and "Text" in ifaces):
        text = acc.queryText()
        value = text.getText(0, -1)
    elif "Value" in ifaces:
        number = acc.queryValue().currentValue
        value = str(int(number)) if number == int(number) else repr(number)
    if value:
        node["value"] = value
    ident = acc.get_accessible_id()
    if ident:
        node["id"] = ident
    attrs = acc.get_attributes() or {}
    if attrs.get("id"):
        node["domId"] = attrs["id"]
    if attrs.get("class", "").split():
        node["domClasses"] = attrs["class"].split()
    if frames and "Component" in ifaces:
        import pyatspi
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        node["frame"] = [float(x), float(y), float(w), float(h)]
    return node


def dumpAccessible(acc, depth, maxDepth, budget, frames=True):
    budget[0] -= 1
    node = readAccessible(acc, frames)
    children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    if depth < maxDepth:
        written = []
        for child in children:
            if budget[0] <= 0:
                node["truncated"] = True
                break
            written.append(dumpAccessible(child, depth + 1, maxDepth, budget, frames))
        if written:
            node["children"] = written
    elif children:
        node["truncatedChildren"] = len(children)
    return node


def findApplication(bundleId):
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        if app.name == bundleId:
            return app
        try:
            if os.path.basename(os.readlink(f"/proc/{app.get_process_id()}/exe")) == bundleId:
                return app
        except OSError:
            pass
    return None


def readDump(bundleId, maxDepth=60, maxNodes=50000, frames=True):
    app = findApplication(bundleId)
    if app is None:
        return {"error": "app-not-running"}
    budget = [maxNodes]
    wins = [dumpAccessible(app.getChildAtIndex(i), 0, maxDepth, budget, frames) for i in range(app.childCount)]
    return {"bundleId": bundleId, "truncated": budget[0] <= 0, "windows": wins}


EARLY_READ = """
import time
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    desktop = Atspi.get_desktop(0)
    if desktop.get_child_count() > 0:
        # libatspi asks an application for its bulk cache when it first
        # meets it; the name is asked after that, and answered in turn.
        desktop.get_child_at_index(0).get_name()
        break
    time.sleep(0.05)
"""


def readBulkCache(s):
    """Has a client of its own read the bulk cache of the first application
    that registers, as soon as it is on the bus, as an assistive technology
    or a watch started early would."""
    subprocess.run([sys.executable, "-c", EARLY_READ], env=s.env, capture_output=True, timeout=120)


def pyatspiDump(s, bundleId, maxDepth=60, maxNodes=50000):
    """readDump run in a process of its own inside the session."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--read", bundleId, str(maxDepth),
                          str(maxNodes)], env=s.env, capture_output=True, text=True, timeout=300)
    return json.loads(out.stdout)


# ---------------------------------------------------------------------------


# What the meeting window shows, as the demo describes it before the watch.
DEMO_WINDOW = """\
   The sample window "Team Meeting" (tests/fixture_app.py) shows:
     label "Alice is speaking" (accessible id tile-alice)  -> speaker Alice, id tile-alice
     label "Bob"                                           -> nobody: no speaking phrase
     tile "Carol" holding a label "Speaking"               -> speaker Carol, named by the tile
     a Mute button, a chat entry, a volume slider          -> nothing
   Expected: every poll prints Alice and Carol; midway the label "Bob" changes
   to "Bob is speaking" (marked >>) and from then on Bob is in every line."""


def demoTrust(voxtrail, env):
    out = subprocess.run([voxtrail, "trust"], env=env, capture_output=True, text=True, timeout=30).stdout
    print(f"$ voxtrail trust\n{out.rstrip()}")
    print("   true: the session's accessibility bus is reachable and switched on", flush=True)


def dumpOutline(node, depth=0):
    """One line per node of a dump object: its own members, indented by depth."""
    own = {key: value for key, value in node.items() if key != "children"}
    lines = ["  " * depth + json.dumps(own, sort_keys=True, separators=(",", ":"), ensure_ascii=False)]
    for child in node.get("children", []):
        lines += dumpOutline(child, depth + 1)
    return lines


def demoDump(voxtrail, env, lines=12):
    out = subprocess.run([voxtrail, "dump", FIXTURE_NAME], env=env, capture_output=True, text=True,
                         timeout=60).stdout
    dump = json.loads(out)
    outline = [line for window in dump["windows"] for line in dumpOutline(window)]
    print(f"$ voxtrail dump {FIXTURE_NAME}")
    print(f"   one line of {len(out)} bytes: {out[:60]}...")
    print("   its elements, one a line without their children, indented by depth:")
    for line in outline[:lines]:
        print("   " + line)
    if len(outline) > lines:
        print(f"   ... {len(outline) - lines} more elements")
    sys.stdout.flush()


def demoWatch(voxtrail, env, app, seconds):
    print(f"$ voxtrail watch {FIXTURE_NAME} 200        (for {seconds:g} s)", flush=True)
    watch = subprocess.Popen([voxtrail, "watch", FIXTURE_NAME, "200"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=sys.stderr, env=env, text=True)
    try:
        # Lines are printed by a thread of their own so that each shows up as
        # soon as voxtrail writes it, while this thread changes the label.
        printer = threading.Thread(target=lambda: [print(line, end="", flush=True) for line in watch.stdout],
                                   daemon=True)
        printer.start()
        time.sleep(seconds / 2)
        command(app, "speak Bob is speaking")
        print('>> the label "Bob" now reads "Bob is speaking": Bob is in every line from the next poll on',
              flush=True)
        time.sleep(seconds / 2)
        # What a host does to stop it: close its standard input.
        watch.stdin.close()
        status = watch.wait(5)
        printer.join(5)
        print(f"   standard input closed: voxtrail watch ended with status {status}", flush=True)
    finally:
        endProcess(watch)


def demo(seconds):
    voxtrail = os.environ.get("VOXTRAIL_BIN", os.path.join(HERE, "..", "build", "voxtrail", "voxtrail"))
    print("== starting a private desktop session (session bus, Xvfb, accessibility bus, registry)", flush=True)
    s = startSession()
    try:
        print("== starting a sample meeting window", flush=True)
        app = startFixture(s)
        demoTrust(voxtrail, s.env)
        demoDump(voxtrail, s.env)
        print(DEMO_WINDOW, flush=True)
        demoWatch(voxtrail, s.env, app, seconds)
    finally:
        print("== tearing the session down", flush=True)
        stopSession(s)


def main(argv):
    if len(argv) >= 2 and argv[1] == "--demo":
        demo(float(argv[2]) if len(argv) > 2 else 4.0)
        return 0
    if len(argv) >= 3 and argv[1] == "--read":
        maxDepth = int(argv[3]) if len(argv) > 3 else 60
        maxNodes = int(argv[4]) if len(argv) > 4 else 50000
        print(json.dumps(readDump(argv[2], maxDepth, maxNodes), sort_keys=True))
        return 0
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
