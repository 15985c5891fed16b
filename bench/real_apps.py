#!/usr/bin/python3
"""voxtrail on real applications from Debian 12, each started as a user
starts it: on a private desktop of its own (tests/a11y_session.py: Xvfb, a
session bus, the accessibility bus with its switch on, and nothing else).

For each application it prints one row: the name it registers under on the
accessibility bus; the elements that `voxtrail dump` writes and that an
independent pyatspi reading of the same attributes finds, with their times
and whether the two are equal; and what a dump by the application's name on
the bus answers while the application is stopped (SIGSTOP), which must not be
"app-not-running". With several binaries (a build before and after a change),
each is run on the same window, one after the other.

Usage: bench/real_apps.py [--install] [path to voxtrail ...] [application ...]
  --install   installs the applications' Debian packages first (as root)
  default binary build/voxtrail/voxtrail; applications by key (writer, calc,
  thunderbird, ...), default all
"""

import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import a11y_session as a11y  # noqa: E402

# key, Debian packages, command line. Each starts plainly, with no
# accessibility flag, and shows its first window (a first-run assistant for
# some, which is what a new user sees too).
APPS = [
    ("writer", ["libreoffice-writer", "libreoffice-gtk3"], ["libreoffice", "--writer", "--norestore", "--nologo"]),
    ("calc", ["libreoffice-calc", "libreoffice-gtk3"], ["libreoffice", "--calc", "--norestore", "--nologo"]),
    ("thunderbird", ["thunderbird"], ["thunderbird", "--no-remote"]),
    ("evolution", ["evolution"], ["evolution"]),
    ("text-editor", ["gnome-text-editor"], ["gnome-text-editor"]),
    ("calculator", ["gnome-calculator"], ["gnome-calculator"]),
    ("dino", ["dino-im"], ["dino"]),
    ("gajim", ["gajim"], ["gajim"]),
    ("calls", ["gnome-calls"], ["gnome-calls"]),
    ("mumble", ["mumble"], ["mumble"]),
    ("nheko", ["nheko"], ["nheko"]),
    ("linphone", ["linphone-desktop"], ["linphone"]),
    ("telegram", ["telegram-desktop"], ["telegram-desktop"]),
]
REGISTER_TIMEOUT_S = 90
# The window is taken once two readings a second apart count the same
# elements, or after this long.
SETTLE_TIMEOUT_S = 40
DUMP_TIMEOUT_S = 120

LIST_APPS = """
import json, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
desktop = Atspi.get_desktop(0)
apps = []
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app:
        try:
            apps.append([app.get_name(), app.get_process_id()])
        except Exception:
            pass
print(json.dumps(apps))
"""


def family(pid):
    return [pid] + a11y.descendantsOf(pid)


def registeredName(s, proc):
    """The name on the bus of the application that the process, or one it
    started, registered; None until one has."""
    out = subprocess.run([sys.executable, "-c", LIST_APPS], env=s.env, capture_output=True, text=True,
                         timeout=60)
    try:
        apps = json.loads(out.stdout)
    except ValueError:
        return None
    pids = set(family(proc.pid))
    for name, pid in apps:
        if pid in pids and name:
            return name
    return None


def count(node):
    return 1 + sum(count(child) for child in node.get("children", []))


def elements(dump):
    return sum(count(w) for w in dump.get("windows", []))


def timed(args, env, timeout=DUMP_TIMEOUT_S):
    start = time.monotonic()
    try:
        out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout,
                             stdin=subprocess.DEVNULL)
        return out.returncode, out.stdout, time.monotonic() - start
    except subprocess.TimeoutExpired:
        return None, "", time.monotonic() - start


def signalFamily(pid, sig):
    for p in family(pid):
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


def measure(key, argv, binaries):
    s = a11y.startSession()
    rows = []
    try:
        proc = subprocess.Popen(argv, env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        s.fixtures.append(proc)
        name = a11y.waitUntil(lambda: registeredName(s, proc), REGISTER_TIMEOUT_S, step=1.0)
        if not name:
            return [f"| {key} | (did not register) | | | | | |"]
        deadline = time.monotonic() + SETTLE_TIMEOUT_S
        last = -1
        while time.monotonic() < deadline:
            n = elements(a11y.pyatspiDump(s, name))
            if n == last:
                break
            last = n
            time.sleep(1.0)
        start = time.monotonic()
        expected = a11y.pyatspiDump(s, name)
        pyTime = time.monotonic() - start
        for binary in binaries:
            status, out, took = timed([binary, "dump", name], s.env)
            try:
                dump = json.loads(out)
            except ValueError:
                dump = {}
            signalFamily(proc.pid, signal.SIGSTOP)
            try:
                frozenStatus, frozenOut, frozenTook = timed([binary, "dump", name], s.env)
            finally:
                signalFamily(proc.pid, signal.SIGCONT)
            frozen = f"{frozenStatus}: {frozenOut.strip()[:40]} ({frozenTook:.1f} s)"
            rows.append(f"| {key} | `{name}` | {os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(binary)))) or binary} "
                        f"| {elements(dump)} in {took:.2f} s (status {status}) | {elements(expected)} in {pyTime:.2f} s "
                        f"| {dump == expected} | {frozen} |")
        return rows
    finally:
        for proc in s.fixtures:
            signalFamily(proc.pid, signal.SIGCONT)
            signalFamily(proc.pid, signal.SIGKILL)
        a11y.stopSession(s)


def main(argv):
    install = "--install" in argv
    argv = [a for a in argv if a != "--install"]
    binaries = [os.path.abspath(a) for a in argv if os.sep in a]
    keys = [a for a in argv if os.sep not in a]
    binaries = binaries or [os.path.abspath(os.path.join(HERE, "..", "build", "voxtrail", "voxtrail"))]
    apps = [app for app in APPS if not keys or app[0] in keys]
    if install:
        packages = sorted({p for app in apps for p in app[1]})
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *packages], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    print("| application | name on the bus | build | voxtrail dump | pyatspi | equal | dump while stopped |")
    print("|---|---|---|---|---|---|---|")
    for key, _, command in apps:
        for row in measure(key, command, binaries):
            print(row, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
