#!/usr/bin/python3
"""Sandboxed applications in the private session of a11y_session.py, arranged
as Flatpak arranges them, for the end-to-end tests of voxtrail.

Flatpak itself cannot be installed here (no runtime can be downloaded), so
its arrangement is built from the same pieces, Debian's bubblewrap and
xdg-dbus-proxy:

- an instance directory, $XDG_RUNTIME_DIR/.flatpak/<instance-id>/, holding
  `info` (the key file that becomes /.flatpak-info, with [Application]
  name=<application id> and [Instance] instance-id=<id>) and
  `bwrapinfo.json`, bubblewrap's own --info-fd answer with "child-pid";
- xdg-dbus-proxy in a bubblewrap root of its own that holds the same
  /.flatpak-info (so that the bus names the proxy's process, and its root
  tells the application id), listening on a socket in the instance directory
  with --filter and the calls Flatpak allows on the accessibility bus;
- the sandbox: bwrap --unshare-pid on a root of its own (/usr, /etc, the
  application at /app, the tests read-only, the X socket, a private /run and
  /run/user/<uid>, /.flatpak-info), which reaches the accessibility bus only
  through the proxy's socket at /run/flatpak/at-spi-bus. Its first process
  (pid 2 inside) is tests/sandbox_launcher.py, which starts the sandbox's
  applications on request and keeps the sandbox alive between them.

startSandbox() builds one; every process is ended and the instance
directory removed by stopSandbox(), which a11y_session.stopSession() need not
know of.
"""

import json
import os
import select
import random
import shutil
import subprocess
import sys
import threading
import types

import a11y_session as a11y

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "sandbox_launcher.py")
APP_ID = "org.example.Meeting"
# The meeting's executable inside the sandbox: a copy of the Python
# interpreter under the application's own name, so that its file name is
# the application's and not the interpreter's.
APP_EXECUTABLE = "meetfixture"
SANDBOX_BUS = "/run/flatpak/at-spi-bus"

# What Flatpak lets an application do on the accessibility bus: embed itself
# in the registry's desktop and ask about event listeners, nothing else.
A11Y_FILTER = [
    "--filter", "--sloppy-names",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.Socket.Embed@/org/a11y/atspi/accessible/root",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.Socket.Unembed@/org/a11y/atspi/accessible/root",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.Registry.GetRegisteredEvents@/org/a11y/atspi/registry",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.GetKeystrokeListeners"
    "@/org/a11y/atspi/registry/deviceeventcontroller",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.GetDeviceEventListeners"
    "@/org/a11y/atspi/registry/deviceeventcontroller",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.NotifyListenersSync"
    "@/org/a11y/atspi/registry/deviceeventcontroller",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.NotifyListenersAsync"
    "@/org/a11y/atspi/registry/deviceeventcontroller",
]


def baseRoot():
    """bwrap arguments for a root of its own holding the system's programs
    and libraries, as a Flatpak runtime provides them."""
    args = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev"]
    for top in ("bin", "sbin", "lib", "lib32", "lib64"):
        path = "/" + top
        if os.path.islink(path):
            args += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            args += ["--ro-bind", path, path]
    return args


def infoText(appId, instance):
    return (f"[Application]\nname={appId}\nruntime=runtime/org.example.Platform/x86_64/1\n\n"
            f"[Instance]\ninstance-id={instance}\napp-path=/app\nsession-bus-proxy=true\n\n"
            "[Context]\nsockets=x11;\n")


def readAll(fd):
    data = b""
    while True:
        chunk = os.read(fd, 4096)
        if not chunk:
            return data
        data += chunk


def startProxy(s, box):
    readyRead, readyWrite = os.pipe()
    args = ["bwrap"] + baseRoot() + [
        "--bind", box.instanceDir, box.instanceDir,
        "--bind", os.path.dirname(box.a11yPath), os.path.dirname(box.a11yPath),
        "--ro-bind", box.infoPath, "/.flatpak-info", "--die-with-parent", "--",
        "xdg-dbus-proxy", f"--fd={readyWrite}", s.a11yAddress, box.proxySocket] + A11Y_FILTER
    with open(box.proxyErrors, "wb") as errors:
        box.proxy = subprocess.Popen(args, pass_fds=(readyWrite,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=errors, env=s.env)
    os.close(readyWrite)
    # The proxy writes a byte once it listens, and ends when the other end of
    # the pipe closes; as with Flatpak, that end is held for the sandbox's life.
    box.proxyFd = readyRead
    ready = select.select([readyRead], [], [], a11y.START_TIMEOUT)[0]
    if not ready or not os.read(readyRead, 1) or not os.path.exists(box.proxySocket):
        raise RuntimeError(f"xdg-dbus-proxy did not start: {a11y.readTail(box.proxyErrors)}")


def startSandbox(s, appId=APP_ID):
    """Starts a sandbox with its proxy and launcher; returns its record."""
    instance = str(random.randrange(10**9, 10**10))
    runtime = s.env["XDG_RUNTIME_DIR"]
    box = types.SimpleNamespace(appId=appId, instance=instance, proxy=None, proxyFd=None, bwrap=None, lines={},
                                instanceDir=os.path.join(runtime, ".flatpak", instance),
                                appDir=os.path.join(s.root, "sandbox-app-" + instance), initPid=None,
                                cond=threading.Condition())
    box.infoPath = os.path.join(box.instanceDir, "info")
    # What bubblewrap and the proxy say goes to the session's folder, so that
    # a sandbox that does not start says why.
    box.proxyErrors = os.path.join(s.root, f"proxy-{instance}.stderr")
    box.sandboxErrors = os.path.join(s.root, f"sandbox-{instance}.stderr")
    box.proxySocket = os.path.join(box.instanceDir, "a11y-bus")
    box.a11yPath = s.a11yAddress.split("unix:path=", 1)[1].split(",", 1)[0]
    try:
        os.makedirs(box.instanceDir, mode=0o700)
        with open(box.infoPath, "w") as f:
            f.write(infoText(appId, instance))
        os.makedirs(os.path.join(box.appDir, "bin"))
        shutil.copy2(os.path.realpath("/usr/bin/python3"), os.path.join(box.appDir, "bin", APP_EXECUTABLE))
        startProxy(s, box)

        uid = os.getuid()
        display = s.env["DISPLAY"]
        infoRead, infoWrite = os.pipe()
        args = ["bwrap", "--unshare-pid", "--die-with-parent", "--info-fd", str(infoWrite)] + baseRoot() + [
            "--tmpfs", "/tmp", "--bind", "/tmp/.X11-unix", "/tmp/.X11-unix",
            "--ro-bind", box.appDir, "/app", "--ro-bind", HERE, HERE,
            "--tmpfs", "/run", "--dir", f"/run/user/{uid}", "--dir", "/run/flatpak",
            "--bind", box.proxySocket, SANDBOX_BUS, "--ro-bind", box.infoPath, "/.flatpak-info",
            "--clearenv", "--setenv", "PATH", "/app/bin:/usr/bin", "--setenv", "HOME", "/tmp",
            "--setenv", "XDG_RUNTIME_DIR", f"/run/user/{uid}", "--setenv", "DISPLAY", display,
            "--setenv", "AT_SPI_BUS_ADDRESS", f"unix:path={SANDBOX_BUS}",
            "--setenv", "GSETTINGS_BACKEND", "memory", "--setenv", "LC_ALL", "C.UTF-8",
            "--setenv", "FLATPAK_ID", appId, "--", "/usr/bin/python3", LAUNCHER]
        with open(box.sandboxErrors, "wb") as errors:
            box.bwrap = subprocess.Popen(args, pass_fds=(infoWrite,), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=errors, env=s.env, text=True)
        os.close(infoWrite)
        try:
            info = readAll(infoRead)
        finally:
            os.close(infoRead)
        # What Flatpak keeps of the sandbox, beside its key file.
        with open(os.path.join(box.instanceDir, "bwrapinfo.json"), "wb") as f:
            f.write(info)
        box.initPid = int(json.loads(info)["child-pid"])
        threading.Thread(target=collectLines, args=(box,), daemon=True).start()
        if not waitLine(box, "launcher", "ready"):
            raise RuntimeError(f"the sandbox did not start: {a11y.readTail(box.sandboxErrors)}")
        return box
    except BaseException:
        stopSandbox(box)
        raise


def collectLines(box):
    for line in box.bwrap.stdout:
        tag, _, rest = line.rstrip("\n").partition(" ")
        with box.cond:
            box.lines.setdefault(tag, []).append(rest)
            box.cond.notify_all()


def waitLine(box, tag, text, timeout=a11y.START_TIMEOUT):
    """Waits for a line `text` from the program `tag` and takes it."""
    def taken():
        lines = box.lines.get(tag, [])
        if text in lines:
            lines.remove(text)
            return True
        return False
    with box.cond:
        return box.cond.wait_for(taken, timeout)


def tell(box, line):
    box.bwrap.stdin.write(line + "\n")
    box.bwrap.stdin.flush()


def registeredNames(s):
    """The unique bus names of the applications on the registry's desktop."""
    try:
        children = a11y.busCall(None, s.a11yAddress, "org.a11y.atspi.Registry",
                                "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                                "GetChildren", None, "(a(so))")[0]
        return [name for name, _ in children]
    except Exception:
        return []


def hostPid(box, insidePid):
    """The host's pid of the sandbox's process with this pid inside."""
    namespace = os.readlink(f"/proc/{box.initPid}/ns/pid")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                continue
            with open(f"/proc/{entry}/status") as f:
                for line in f:
                    if line.startswith("NSpid:") and int(line.split()[-1]) == insidePid:
                        return int(entry)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return None


def startApp(s, box, tag, args, executable="/usr/bin/python3"):
    """Starts a program in the sandbox and waits until its "ready" line has
    come and it has registered on the accessibility bus (through the proxy,
    as a new unique name); returns that name and its host pid."""
    before = set(registeredNames(s))
    tell(box, " ".join(["run", tag, executable] + args))
    if not waitLine(box, tag, "ready"):
        raise RuntimeError(f"{tag} did not start in the sandbox")
    names = a11y.waitUntil(lambda: [n for n in registeredNames(s) if n not in before], a11y.START_TIMEOUT)
    if not names:
        raise RuntimeError(f"{tag} did not register")
    tell(box, f"pid {tag}")
    answer = a11y.waitUntil(lambda: next((l for l in box.lines.get(tag, []) if l.startswith("pid ")), None),
                            a11y.START_TIMEOUT)
    with box.cond:
        box.lines[tag].remove(answer)
    return types.SimpleNamespace(tag=tag, busName=names[0], hostPid=hostPid(box, int(answer.split()[1])))


def meetingArgs(name=None):
    return [a11y.FIXTURE_APP] + (["--name", name] if name else [])


def command(box, app, line):
    """Sends one command to a fixture window in the sandbox and waits for its "ok"."""
    tell(box, f"send {app.tag} {line}")
    if not waitLine(box, app.tag, "ok"):
        raise RuntimeError(f"{app.tag} did not carry out {line!r}")


def quitApp(s, box, app):
    """Ends one application of the sandbox and waits until its connection
    has left the bus; the launcher, the sandbox and the proxy stay."""
    tell(box, f"send {app.tag} quit")
    tell(box, f"wait {app.tag}")
    if not waitLine(box, app.tag, "exited"):
        raise RuntimeError(f"{app.tag} did not quit")
    if not a11y.waitUntil(lambda: not a11y.nameHasOwner(s.a11yAddress, app.busName), a11y.START_TIMEOUT):
        raise RuntimeError(f"{app.tag} stayed on the bus")


def stopSandbox(box):
    if box.bwrap is not None:
        try:
            box.bwrap.stdin.close()
        except OSError:
            pass
    a11y.endProcess(box.bwrap)
    a11y.endProcess(box.proxy)
    if box.proxyFd is not None:
        os.close(box.proxyFd)
        box.proxyFd = None
    shutil.rmtree(box.instanceDir, ignore_errors=True)
    shutil.rmtree(box.appDir, ignore_errors=True)
