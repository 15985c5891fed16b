#!/usr/bin/python3
"""voxtrail on real applications from Debian 12, each started plainly (as a
menu starts it, with the desktop's accessibility switch on and nothing
else) on a private desktop of its own (tests/a11y_session.py): which of
the names a user would type find it, what `voxtrail list` says of it, and
its dump against an independent pyatspi reading (elements and time), and
what a dump by its name on the bus answers while the application is
stopped (SIGSTOP), which is unknown, never "app-not-running" (status 3).

Usage: bench/real_apps.py [--install] [path to voxtrail ...] [application ...]
  (default build/voxtrail/voxtrail; applications by name, default all that
  are installed; --install first installs the missing ones with apt-get,
  which needs root and about 2 GB). With two binaries, the names are tried
  with each, for a before and after of one change. Some applications
  (Gajim) refuse to run as root: run it as the desktop's user.

Each application gets a home of its own in a temporary folder (first-run
windows and all), which is removed with the session; nothing of the
user's is touched.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import a11y_session as a11y  # noqa: E402

# name, Debian packages, command, names a user would type (the issue's
# typed names among them)
APPS = [
    ("writer", ["libreoffice-writer"], ["libreoffice", "--writer", "--norestore"],
     ["soffice", "soffice.bin", "libreoffice-writer"]),
    ("calc", ["libreoffice-calc"], ["libreoffice", "--calc", "--norestore"],
     ["soffice", "libreoffice-calc"]),
    ("thunderbird", ["thunderbird"], ["thunderbird"], ["thunderbird", "Thunderbird"]),
    ("evolution", ["evolution"], ["evolution"], ["evolution", "org.gnome.Evolution"]),
    ("text-editor", ["gnome-text-editor"], ["gnome-text-editor"],
     ["gnome-text-editor", "org.gnome.TextEditor"]),
    ("calculator", ["gnome-calculator"], ["gnome-calculator"],
     ["gnome-calculator", "org.gnome.Calculator"]),
    ("dino", ["dino-im"], ["dino-im"], ["dino-im", "dino", "im.dino.Dino"]),
    ("gajim", ["gajim"], ["gajim"], ["gajim", "org.gajim.Gajim", "python3", "python3.11"]),
    ("calls", ["gnome-calls"], ["gnome-calls"], ["gnome-calls", "org.gnome.Calls"]),
    ("mumble", ["mumble"], ["mumble"], ["mumble", "Mumble", "org.mumble_voip.mumble"]),
    ("nheko", ["nheko"], ["nheko"], ["nheko", "io.github.NhekoReborn.Nheko"]),
    ("linphone", ["linphone-desktop"], ["linphone"], ["linphone", "Linphone"]),
    ("telegram", ["telegram-desktop"], ["telegram-desktop"],
     ["telegram-desktop", "Telegram", "org.telegram.desktop"]),
]
REGISTER_TIMEOUT_S = 90.0
SETTLE_S = 5.0
# Both dumps read at most a poll's budget of elements: a spreadsheet's table
# alone would keep a full pyatspi reading busy for many minutes.
DUMP_NODES = 8000


def installed(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.endswith(" installed")


def install(apps):
    missing = [p for _, packages, _, _ in apps for p in packages if not installed(p)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q", *missing], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def run(voxtrail, env, *args, timeout=300):
    start = time.monotonic()
    out = subprocess.run([voxtrail, *args], env=env, capture_output=True, text=True, timeout=timeout,
                         stdin=subprocess.DEVNULL)
    return out.returncode, out.stdout, time.monotonic() - start


def count(node):
    return 1 + sum(count(child) for child in node.get("children", []))


def elements(dump):
    return sum(count(w) for w in dump.get("windows", []))


def signalAll(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def measure(binaries, app):
    name, _, command, typed = app
    s = a11y.startSession()
    home = tempfile.mkdtemp(prefix="real-app-")
    row = {"app": name}
    try:
        env = dict(s.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"))
        before = set(a11y.registeredPids(s))
        try:
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as e:
            row["error"] = str(e)
            return row
        s.fixtures.append(proc)
        if not a11y.waitUntil(lambda: set(a11y.registeredPids(s)) - before, REGISTER_TIMEOUT_S, step=0.5):
            row["error"] = "never registered"
            return row
        time.sleep(SETTLE_S)
        status, out, _ = run(binaries[-1], s.env, "list")
        row["list"] = [json.loads(line) for line in out.splitlines()]
        for binary in binaries:
            row.setdefault("found", []).append(
                {n: run(binary, s.env, "dump", n, "0")[0] == 0 for n in typed})
        # pyatspi finds an application by its name on the bus.
        target = next((line["name"] for line in row["list"] if "name" in line), None)
        if target:
            status, out, seconds = run(binaries[-1], s.env, "dump", target, "60", str(DUMP_NODES))
            row["voxtrail"] = (elements(json.loads(out)) if status == 0 else None, seconds)
            start = time.monotonic()
            try:
                row["pyatspi"] = (elements(a11y.pyatspiDump(s, target, 60, DUMP_NODES)),
                                  time.monotonic() - start)
            except (subprocess.TimeoutExpired, ValueError):
                row["pyatspi"] = (None, time.monotonic() - start)
            pids = [proc.pid] + a11y.descendantsOf(proc.pid)
            signalAll(pids, signal.SIGSTOP)
            try:
                for binary in binaries:
                    status, _, seconds = run(binary, s.env, "dump", target, "0")
                    row.setdefault("stopped", []).append(f"{status} ({seconds:.0f} s)")
            finally:
                signalAll(pids, signal.SIGCONT)
        return row
    finally:
        for proc in list(s.fixtures):
            for pid in a11y.descendantsOf(proc.pid):
                try:
                    os.kill(pid, 15)
                except ProcessLookupError:
                    pass
        a11y.stopSession(s)
        shutil.rmtree(home, ignore_errors=True)


def header(binaries):
    print("| application | voxtrail list | names found (%s) | dump elements voxtrail / pyatspi | "
          "dump s voxtrail / pyatspi | status of a dump while stopped |" % " → ".join(
              os.path.basename(os.path.dirname(b)) or b for b in binaries))
    print("|---|---|---|---|---|---|", flush=True)


def report(row):
    if "error" in row:
        print(f"| {row['app']} | {row['error']} | | | | |", flush=True)
        return
    listed = "; ".join(json.dumps(line, sort_keys=True) for line in row["list"])
    found = ", ".join(n + " " + "/".join("yes" if f[n] else "no" for f in row["found"])
                      for n in row["found"][0])
    vox, py = row.get("voxtrail", (None, 0)), row.get("pyatspi", (None, 0))
    stopped = " → ".join(row.get("stopped", []))
    print(f"| {row['app']} | {listed} | {found} | {vox[0]} / {py[0]} | {vox[1]:.2f} / {py[1]:.2f} | {stopped} |",
          flush=True)


def main(argv):
    wantInstall = "--install" in argv
    argv = [a for a in argv if a != "--install"]
    binaries = [a for a in argv if os.path.sep in a] or [os.path.join(HERE, "..", "build", "voxtrail", "voxtrail")]
    names = [a for a in argv if os.path.sep not in a]
    apps = [a for a in APPS if not names or a[0] in names]
    if wantInstall:
        install(apps)
    apps = [a for a in apps if all(installed(p) for p in a[1])]
    header(binaries)
    for app in apps:
        report(measure(binaries, app))


if __name__ == "__main__":
    main(sys.argv[1:])
