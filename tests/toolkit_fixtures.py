#!/usr/bin/python3
"""The meeting window on each toolkit that meeting clients on Linux are built
with: GTK 3 (fixture_app.py), GTK 4 (fixture_gtk4.py), Qt 5 (fixture_qt.py)
and Chromium (fixture_chromium.py, a local page in the browser), and the
same page in Firefox (fixture_firefox.py, for the benchmark). Each is
started as a user starts it: the session's accessibility switch is on, and
nothing else asks the toolkit for accessibility ("chromium-flagged" is the
browser with its accessibility forced on, for comparison).

Every fixture takes the same commands on its standard input ("speak <text>"
changes the changing label, "quit" ends it), writes "ready" once its window
is shown and "ok" after each command, and accepts "--big N" for about N extra
elements. Each window also adds a speaking tile ("add <text>") and removes
it again ("remove"). The GTK 3 window also comes with a title bar of its own
("gtk3-titlebar"), as a Gtk.HeaderBar draws it on X11. startToolkitFixture()
starts one in a session of a11y_session.py and waits until it is registered
on the accessibility bus.

Run as a program, `--demo <toolkit> [seconds]` shows `voxtrail watch` on that
toolkit's window, with Bob starting to speak midway.
"""

import os
import subprocess
import sys
import time
import types

import a11y_session as a11y

HERE = os.path.dirname(os.path.abspath(__file__))

# Browsers start several processes and builds its accessibility tree only
# once the page is shown, which takes many seconds on a loaded machine.
CHROMIUM_START_TIMEOUT = 90.0


def toolkit(name, script, bundleId, speakers, startTimeout=a11y.START_TIMEOUT, nodesPerBig=1.0, args=()):
    return types.SimpleNamespace(name=name, script=os.path.join(HERE, script), bundleId=bundleId,
                                 speakers=speakers, startTimeout=startTimeout, nodesPerBig=nodesPerBig,
                                 args=list(args))


# The speakers each window shows from the start, in the order voxtrail prints
# them. The id is the element's DOM id, else its accessible id, else the name:
# GTK 4 (4.8) and Qt 5 offer no accessible id, so their names stand in.
TOOLKITS = {
    t.name: t
    for t in (
        toolkit("gtk3", "fixture_app.py", a11y.FIXTURE_NAME,
                [{"id": "tile-alice", "speaker": "Alice"}, {"id": "Carol", "speaker": "Carol"}]),
        # The same GTK 3 window with a title bar of its own (a Gtk.HeaderBar),
        # whose element reports no index in its parent.
        toolkit("gtk3-titlebar", "fixture_app.py", a11y.FIXTURE_NAME,
                [{"id": "tile-alice", "speaker": "Alice"}, {"id": "Carol", "speaker": "Carol"}],
                args=["--titlebar"]),
        toolkit("gtk4", "fixture_gtk4.py", "meetfixture-gtk4",
                [{"id": "Alice", "speaker": "Alice"}, {"id": "Carol", "speaker": "Carol"}]),
        toolkit("qt", "fixture_qt.py", "meetfixture-qt",
                [{"id": "Alice", "speaker": "Alice"}, {"id": "Carol", "speaker": "Carol"}]),
        toolkit("chromium", "fixture_chromium.py", "Chromium",
                [{"id": "tile-alice", "speaker": "Alice"}, {"id": "tile-carol", "speaker": "Carol"}],
                startTimeout=CHROMIUM_START_TIMEOUT),
        # The browser with its accessibility forced on by its own flag and
        # variable, as no user starts it: for comparing with the plain start.
        toolkit("chromium-flagged", "fixture_chromium.py", "Chromium",
                [{"id": "tile-alice", "speaker": "Alice"}, {"id": "tile-carol", "speaker": "Carol"}],
                startTimeout=CHROMIUM_START_TIMEOUT, args=["--flagged"]),
        toolkit("firefox", "fixture_firefox.py", "Firefox",
                [{"id": "tile-alice", "speaker": "Alice"}, {"id": "tile-carol", "speaker": "Carol"}],
                startTimeout=CHROMIUM_START_TIMEOUT),
    )
}


def registeredFamily(s, app):
    """The fixture's process, or one that it started, once registered."""
    registered = set(a11y.registeredPids(s))
    for pid in [app.pid] + a11y.descendantsOf(app.pid):
        if pid in registered:
            return pid
    return None


def startToolkitFixture(s, kit, big=0, env=None):
    """Starts the toolkit's meeting window and waits until it is on the
    accessibility bus. Returns the fixture process; its `registeredPid` is
    the process that registered (the browser's, for Chromium). What the
    fixture and its browser write on standard error goes to a file in the
    session's folder, and a fixture that does not come up shows its end."""
    args = [sys.executable, kit.script] + kit.args + (["--big", str(big)] if big else [])
    errors = os.path.join(s.root, f"{kit.name}-{len(s.fixtures)}.stderr")
    with open(errors, "wb") as f:
        app = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=f,
                               env=env or s.env, text=True)
    s.fixtures.append(app)
    timeout = kit.startTimeout + big / 200
    if a11y.readLine(app.stdout, timeout) != "ready\n":
        raise RuntimeError(f"the {kit.name} fixture did not start: {a11y.readTail(errors)}")
    app.registeredPid = a11y.waitUntil(lambda: registeredFamily(s, app), timeout, step=0.1)
    if not app.registeredPid:
        raise RuntimeError(f"the {kit.name} fixture did not register: {a11y.readTail(errors)}")
    return app


def demo(name, seconds):
    voxtrail = os.environ.get("VOXTRAIL_BIN", os.path.join(HERE, "..", "build", "voxtrail", "voxtrail"))
    kit = TOOLKITS[name]
    s = a11y.startSession()
    watch = None
    try:
        app = startToolkitFixture(s, kit)
        print(f"== voxtrail watch {kit.bundleId} 200 on {name} (for {seconds:g} s)", flush=True)
        watch = subprocess.Popen([voxtrail, "watch", kit.bundleId, "200"], stdin=subprocess.PIPE,
                                 stdout=sys.stdout, stderr=sys.stderr, env=s.env)
        time.sleep(seconds / 2)
        a11y.command(app, "speak Bob is speaking")
        time.sleep(seconds / 2)
    finally:
        if watch:
            a11y.endProcess(watch)
        a11y.stopSession(s)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--demo" and sys.argv[2] in TOOLKITS:
        demo(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 4.0)
        sys.exit(0)
    print(__doc__, file=sys.stderr)
    sys.exit(64)
