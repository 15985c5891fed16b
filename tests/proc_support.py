"""Waiting for conditions and ending processes by their pid, shared by the
harnesses of the end-to-end tests (a11y_session.py, pulse_support.py).

Everything here waits for a condition with a deadline and never for a
duration: on a machine busy with other work a step that usually takes a
tenth of a second may take many seconds, and the deadline only matters
when a test is about to fail."""

import functools
import io
import os
import select
import signal
import subprocess
import time

# How long a process gets to end after SIGTERM before it is killed.
END_TIMEOUT = 10.0


# The smallest sandbox of the kind the tests build: a pid namespace and a
# root of its own. bubblewrap cannot make one where the machine refuses new
# namespaces, or in a plain chroot or container whose / is no mount point
# ("bwrap: Failed to make / slave: Invalid argument").
SANDBOX_PROBE = ["bwrap", "--unshare-pid", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
                 "--dev", "/dev", "true"]


@functools.lru_cache(maxsize=None)
def sandboxRefusal():
    """None when bubblewrap can make a sandbox here, else its own message
    saying why it cannot."""
    try:
        probe = subprocess.run(SANDBOX_PROBE, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=60)
    except FileNotFoundError:
        return "bwrap is not installed (Debian package bubblewrap)"
    if probe.returncode == 0:
        return None
    return probe.stderr.strip() or f"bwrap ended with status {probe.returncode}"


def requireSandbox(test):
    """Skips `test` with bubblewrap's reason where no sandbox can be made;
    under CI (CI=true), which must run every case, that fails it instead."""
    reason = sandboxRefusal()
    if reason is None:
        return
    message = f"no sandbox can be made on this machine: {reason}"
    if os.environ.get("CI") == "true":
        test.fail(message + " (a skip is refused under CI)")
    test.skipTest(message)


def readTail(path, limit=2000):
    """The end of a file that a process wrote its standard error to, for a
    failure's message; empty when there is none."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            return f.read().decode(errors="replace").strip()
    except OSError:
        return ""


def waitUntil(predicate, timeout, step=0.02):
    """The first true value of `predicate`, polled until `timeout` seconds
    have passed; its last value (false) when the deadline came first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def processState(pid):
    """The one-letter state of a process (R, S, D, T, Z...), or None when
    there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def isGone(pid):
    """True when the process no longer exists or is a zombie."""
    return processState(pid) in (None, "Z")


def childrenOf(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def descendantsOf(pid):
    found = []
    for kid in childrenOf(pid):
        found.append(kid)
        found.extend(descendantsOf(kid))
    return found


def endPid(pid, timeout=END_TIMEOUT):
    """Ends one process by its pid: SIGTERM, then SIGKILL after `timeout`.
    A stopped process is continued, or it would never see the SIGTERM."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
            if sig == signal.SIGTERM:
                os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            return
        if waitUntil(lambda: isGone(pid), timeout):
            return


def closeStreams(proc):
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            try:
                stream.close()
            except OSError:
                pass


def stopProcess(proc, timeout=END_TIMEOUT, sig=signal.SIGTERM):
    """Ends a process we started, and every process it started, by pid:
    `sig` first, SIGKILL when it has not ended within `timeout`; then reaps
    it. Its pipes stay open for what is left in them."""
    if proc is None:
        return
    family = descendantsOf(proc.pid)
    if proc.poll() is None:
        if sig == signal.SIGTERM:
            endPid(proc.pid, timeout)
        else:
            try:
                os.kill(proc.pid, sig)
            except ProcessLookupError:
                pass
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            proc.kill()
        except ProcessLookupError:
            pass
        proc.wait()
    for pid in family:
        endPid(pid, timeout)


def endProcess(proc, timeout=END_TIMEOUT, sig=signal.SIGTERM):
    """stopProcess, then closes the process's pipes."""
    if proc is None:
        return
    stopProcess(proc, timeout, sig)
    closeStreams(proc)


def readLine(stream, timeout):
    """One line of a child's pipe within `timeout` seconds, or None.

    The pipe is read a byte at a time below Python's buffer, so a line that
    comes in pieces is waited for as a whole, and what follows it stays in
    the pipe for the next call."""
    fd = stream.fileno()
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        byte = os.read(fd, 1)
        if not byte:
            return None
        data += byte
    return data.decode() if isinstance(stream, io.TextIOBase) else data
