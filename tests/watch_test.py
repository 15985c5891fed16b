"""The end of `voxtrail watch` with its host: the real binary watching the GTK
meeting window (see a11y_session.py) ends with status 0 and writes nothing of
its own when its parent exits or when its standard input, a pipe, ends.

A watch whose parent is killed is adopted by this test process, which makes
itself a subreaper for that, so that its exit status can be read."""

import ctypes
import os
import select
import subprocess
import sys
import tempfile
import time
import types
import unittest

import a11y_session as a11y
import schema_check

VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
INTERVAL_MS = 50
# How soon the watch ends after its parent or its standard input.
DEADLINE_S = 1.0
# How long to wait for what is due at once (the set-up on the accessibility
# bus, a line, an exit): a deadline that only matters when a test is about to
# fail, with room for a machine that is busy with other work.
START_S = 60.0
PR_SET_CHILD_SUBREAPER = 36

# The parent of the watch: starts it with the descriptors it was given as
# standard input, output and error, reports its pid and waits to be killed.
PARENT = """
import os, subprocess, sys, time
watch = subprocess.Popen(sys.argv[4:], stdin=int(sys.argv[1]), stdout=int(sys.argv[2]), stderr=int(sys.argv[3]))
print(watch.pid, flush=True)
time.sleep(3600)
"""


def setSubreaper(on):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


def exitStatus(pid, timeout):
    """The exit status of a child of ours, or None if it still runs after `timeout`."""
    fd = os.pidfd_open(pid)
    try:
        if not select.select([fd], [], [], timeout)[0]:
            return None
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def readReady(fd, timeout):
    """What is waiting on `fd` now or within `timeout`, without blocking after."""
    data = b""
    while select.select([fd], [], [], timeout)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
        timeout = 0
    return data.decode()


def outputPipes():
    """The pipes that take the watch's standard output and error, and what came through them."""
    outRead, outWrite = os.pipe()
    errRead, errWrite = os.pipe()
    return types.SimpleNamespace(outRead=outRead, outWrite=outWrite, errRead=errRead, errWrite=errWrite,
                                 out="", err="")


def closeWriteEnds(output):
    for fd in (output.outWrite, output.errWrite):
        os.close(fd)


def waitForLines(output, count, timeout):
    deadline = time.monotonic() + timeout
    while output.out.count("\n") < count and time.monotonic() < deadline:
        output.out += readReady(output.outRead, deadline - time.monotonic())
    return output.out.count("\n") >= count


def finish(output):
    """Reads what is left once the watch has ended: its pipes are then at
    their end, so nothing is waited for."""
    output.out += readReady(output.outRead, START_S)
    output.err += readReady(output.errRead, START_S)
    os.close(output.outRead)
    os.close(output.errRead)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class ParentWatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s, cls.app = a11y.startSessionWithFixture()
        setSubreaper(True)

    @classmethod
    def tearDownClass(cls):
        setSubreaper(False)
        a11y.stopSession(cls.s)

    def setUp(self):
        self.leftover = []

    def tearDown(self):
        for pid in self.leftover:
            a11y.endPid(pid)
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass

    def assertOnlySpeakerLines(self, output):
        """Every line is a speakers event: the end itself wrote nothing."""
        self.assertEqual(output.err, "")
        for line in output.out.splitlines():
            self.assertIn("speakers", schema_check.voxtrailLine(line), line)

    def watchUnderParent(self, stdinFd):
        """Starts the watch as the child of a parent of its own; returns both pids and the output."""
        output = outputPipes()
        fds = (stdinFd, output.outWrite, output.errWrite)
        parent = subprocess.Popen([sys.executable, "-c", PARENT, *map(str, fds), VOXTRAIL, "watch",
                                   a11y.FIXTURE_NAME, str(INTERVAL_MS)],
                                  env=self.s.env, pass_fds=fds, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, text=True)
        line = a11y.readLine(parent.stdout, START_S)
        closeWriteEnds(output)
        self.assertIsNotNone(line, "the parent did not start the watch")
        watch = int(line)
        self.leftover += [watch]
        return parent, watch, output

    def test_parent_exit_ends_the_watch_whatever_standard_input_is(self):
        # None of these is a pipe, so only the parent watch is installed: the
        # watch outlives several ticks before its parent goes.
        master, terminal = os.openpty()
        with tempfile.TemporaryFile() as regular, open(os.devnull, "rb") as null:
            for kind, fd in (("null device", null.fileno()), ("regular file", regular.fileno()),
                             ("terminal", terminal)):
                with self.subTest(stdin=kind):
                    parent, watch, output = self.watchUnderParent(fd)
                    self.assertTrue(waitForLines(output, 3, START_S), output.out)
                    self.assertIsNone(parent.poll())
                    parent.kill()
                    killed = time.monotonic()
                    parent.wait()
                    parent.stdout.close()
                    self.assertEqual(exitStatus(watch, START_S), 0)
                    self.assertLess(time.monotonic() - killed, DEADLINE_S)
                    finish(output)
                    self.assertOnlySpeakerLines(output)
        os.close(master)
        os.close(terminal)

    def test_bytes_on_standard_input_are_ignored_until_it_ends(self):
        output = outputPipes()
        watch = subprocess.Popen([VOXTRAIL, "watch", a11y.FIXTURE_NAME, str(INTERVAL_MS)], env=self.s.env,
                                 stdin=subprocess.PIPE, stdout=output.outWrite, stderr=output.errWrite)
        self.leftover += [watch.pid]
        closeWriteEnds(output)
        self.assertTrue(waitForLines(output, 1, START_S), output.out)
        watch.stdin.write(b"quit\n\x00\xff" + b"x" * 5000)
        watch.stdin.flush()
        # It goes on polling after the bytes.
        self.assertTrue(waitForLines(output, output.out.count("\n") + 3, START_S), output.out)
        self.assertIsNone(watch.poll())
        watch.stdin.close()
        closed = time.monotonic()
        self.assertEqual(watch.wait(START_S), 0)
        self.assertLess(time.monotonic() - closed, DEADLINE_S)
        finish(output)
        self.assertOnlySpeakerLines(output)

    def test_a_full_standard_error_never_stops_the_speakers_lines(self):
        # Standard error is a pipe that is full and read only at the end, as
        # a host that forgot to drain it leaves it: the statistics lines of
        # polls 50 and 100 cannot go, and the speakers lines go on.
        output = outputPipes()
        # Filled through an open file description of its own that does not
        # block: the watch's stays blocking, as a host's is.
        filler = os.open("/proc/self/fd/%d" % output.errWrite, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(filler, b"~" * 4096)
        except BlockingIOError:
            pass
        os.close(filler)
        self.assertTrue(os.get_blocking(output.errWrite))
        watch = subprocess.Popen([VOXTRAIL, "watch", a11y.FIXTURE_NAME, str(INTERVAL_MS)], env=self.s.env,
                                 stdin=subprocess.PIPE, stdout=output.outWrite, stderr=output.errWrite)
        self.leftover += [watch.pid]
        closeWriteEnds(output)
        self.assertTrue(waitForLines(output, 120, START_S * 2), output.out)
        # Read again, standard error gets the next statistics line, after
        # the count of those it could not take.
        deadline = time.monotonic() + START_S
        while "budget hit" not in output.err.rsplit("~", 1)[-1] and time.monotonic() < deadline:
            output.err += readReady(output.errRead, 1.0)
            output.out += readReady(output.outRead, 0)
        self.assertIsNone(watch.poll())
        watch.stdin.close()
        self.assertEqual(watch.wait(START_S), 0)
        finish(output)
        log = output.err.rsplit("~", 1)[-1]
        self.assertRegex(log, r"^\[voxtrail\] [2-9] log lines dropped\n\[voxtrail\] scan avg ")
        for line in output.out.splitlines():
            self.assertIn("speakers", schema_check.voxtrailLine(line), line)

    def test_standard_input_already_at_its_end_ends_the_watch_at_once(self):
        output = outputPipes()
        readEnd, writeEnd = os.pipe()
        os.close(writeEnd)
        watch = subprocess.Popen([VOXTRAIL, "watch", a11y.FIXTURE_NAME, str(INTERVAL_MS)], env=self.s.env,
                                 stdin=readEnd, stdout=output.outWrite, stderr=output.errWrite)
        self.leftover += [watch.pid]
        os.close(readEnd)
        closeWriteEnds(output)
        self.assertEqual(watch.wait(START_S), 0)
        finish(output)
        self.assertOnlySpeakerLines(output)


if __name__ == "__main__":
    unittest.main()
