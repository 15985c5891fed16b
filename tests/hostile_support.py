"""What the tests of misbehaving applications share (hostile_test.py,
chaos_test.py): an application of the tests' own that speaks AT-SPI2 itself,
started under an executable name of its own, and `voxtrail dump` and
`voxtrail watch` run against it, timed, with every line the watch writes
kept with the moment it came.

Statuses are those of subprocess: a negative one is the signal that ended
the process."""

import json
import os
import signal
import subprocess
import threading
import time
import types

import a11y_session as a11y

VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
# How soon a watch ends once its standard input is closed.
END_S = 1.0
# Deadlines for what is due at once, with room for a machine busy with other
# work: they only matter when a test is about to fail. A process that has
# ended is given this long to be reaped; the bound it is held to is measured
# from the cause (END_S).
REAP_S = 60.0
LINE_S = 60.0
# Every voxtrail run here is held to this much address space: what a peer
# sends can make a faulty reader allocate gigabytes within seconds, and the
# machine's other work must not pay for it. Beyond it an allocation fails,
# and the process ends by a signal, which fails the test. voxtrail maps about
# 260 MB before it reads anything (its threads' arenas). A dump writes every
# text as the application gave it, but holds only the texts on its path and
# puts the rest of its line aside in a temporary file; the backend keeps
# what it read of each element once, so a dump that writes 80 MB of texts
# maps about 300 MB (it mapped 540 MB when it built its line in memory).
ADDRESS_SPACE = 1 << 30
LIMITED = ["prlimit", f"--as={ADDRESS_SPACE}"]
# Standard error kept of a watch: enough for any number of log lines and
# library complaints to show, bounded whatever a peer makes it write.
ERR_KEEP = 1 << 20


def describe(status):
    if status is None:
        return "still running"
    if status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return f"status {status}"


def startPeer(s, script, args, executable):
    """Starts a fixture program of tests/ on the session's accessibility bus
    as `executable` (see a11y_session.namedPython) and waits until it has
    said "ready" and is registered."""
    proc = subprocess.Popen([a11y.namedPython(s, executable), script, s.a11yAddress] + [str(a) for a in args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=s.env,
                            text=True)
    s.fixtures.append(proc)
    if a11y.readLine(proc.stdout, a11y.START_TIMEOUT) != "ready\n":
        raise RuntimeError(f"{script} {args} did not start")
    if not a11y.waitUntil(lambda: proc.pid in a11y.registeredPids(s), a11y.START_TIMEOUT):
        raise RuntimeError(f"{script} {args} did not register")
    return proc


def ask(proc, command):
    """One command to a fixture program, and its one-line answer."""
    proc.stdin.write(command + "\n")
    proc.stdin.flush()
    line = a11y.readLine(proc.stdout, a11y.COMMAND_TIMEOUT)
    if line is None:
        raise RuntimeError(f"the fixture did not answer {command!r}")
    return line.rstrip("\n")


def stopPeer(s, proc):
    if proc in s.fixtures:
        s.fixtures.remove(proc)
    a11y.endProcess(proc)
    a11y.waitUntil(lambda: proc.pid not in a11y.registeredPids(s), a11y.START_TIMEOUT)


def startWatch(s, bundleId, intervalMs=200):
    """`voxtrail watch` with its standard output and error read on threads of
    their own: `w.lines` holds (time, line) as they come, `w.err` what it
    wrote on standard error."""
    proc = subprocess.Popen(LIMITED + [VOXTRAIL, "watch", bundleId, str(intervalMs)], env=s.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    w = types.SimpleNamespace(proc=proc, started=time.monotonic(), lines=[], err=bytearray(),
                              changed=threading.Condition(), threads=[])

    def pumpOut():
        for raw in proc.stdout:
            with w.changed:
                w.lines.append((time.monotonic(), raw.decode("utf-8", "replace")))
                w.changed.notify_all()

    def pumpErr():
        while chunk := proc.stderr.read1(65536):
            if len(w.err) < ERR_KEEP:
                w.err += chunk[:ERR_KEEP - len(w.err)]

    for target in (pumpOut, pumpErr):
        thread = threading.Thread(target=target, daemon=True)
        thread.start()
        w.threads.append(thread)
    return w


def waitLines(w, count, timeout=LINE_S):
    """Whether the watch has written `count` lines within `timeout`."""
    deadline = time.monotonic() + timeout
    with w.changed:
        while len(w.lines) < count:
            left = deadline - time.monotonic()
            if left <= 0 or w.proc.poll() is not None:
                return len(w.lines) >= count
            w.changed.wait(min(left, 0.1))
        return True


def firstLineWith(w, predicate, timeout):
    """The time, from the watch's start, of its first line for which
    `predicate` holds, waited for until `timeout` seconds from its start;
    None when none came."""
    seen = 0
    with w.changed:
        while True:
            for at, line in w.lines[seen:]:
                if predicate(line):
                    return at - w.started
            seen = len(w.lines)
            left = w.started + timeout - time.monotonic()
            if left <= 0 or w.proc.poll() is not None:
                return None
            w.changed.wait(min(left, 0.1))


def residentMb(pid):
    """The resident memory of a running process (VmRSS), in MB."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def endWatch(w):
    """Closes the watch's standard input: its status (None when it had not
    ended within REAP_S, and was then killed) and the seconds from the close
    to its end. A watch that had already ended gives its status and 0."""
    if w.proc.poll() is not None:
        status, seconds = w.proc.returncode, 0.0
    else:
        w.proc.stdin.close()
        closed = time.monotonic()
        try:
            status = w.proc.wait(REAP_S)
        except subprocess.TimeoutExpired:
            status = None
        seconds = time.monotonic() - closed
    a11y.endProcess(w.proc)
    for thread in w.threads:
        thread.join(REAP_S)
    return status, seconds


def stopWatch(w):
    """Ends a watch that a failed test left running."""
    a11y.endProcess(w.proc)


def runDump(s, bundleId, args=(), timeout=REAP_S):
    """`voxtrail dump`: its status (None when it had not ended within
    `timeout`, and was then killed), seconds, standard output and error."""
    started = time.monotonic()
    proc = subprocess.Popen(LIMITED + [VOXTRAIL, "dump", bundleId] + [str(a) for a in args], env=s.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        a11y.endProcess(proc, sig=signal.SIGKILL)
        out, err, status = b"", b"", None
    return types.SimpleNamespace(status=status, seconds=time.monotonic() - started,
                                 out=out.decode("utf-8", "replace"), err=err.decode("utf-8", "replace"))


def shape(node, depth=0):
    """(elements, deepest depth) of a dump's node and what is below it."""
    count, deepest = 1, depth
    for child in node.get("children", []):
        c, d = shape(child, depth + 1)
        count += c
        deepest = max(deepest, d)
    return count, deepest


def titles(node):
    if "title" in node:
        yield node["title"]
    for child in node.get("children", []):
        yield from titles(child)


def speakers(line):
    try:
        return [s["speaker"] for s in json.loads(line).get("speakers", [])]
    except (ValueError, AttributeError, KeyError, TypeError):
        return []
