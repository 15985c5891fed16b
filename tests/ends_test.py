"""How the two programs end when their host is done with them: a refusal
ends voxtrail with the status its line names even when the host closes
standard input at once, and a closed standard output or error is a write
that fails, never a signal that ends the process.

The refusal's race is made to happen every time by exit_hold.c, loaded with
LD_PRELOAD: it holds the process's first exit until the host has closed
standard input and the parent watch has had its turn."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import a11y_session as a11y
import schema_check

HERE = os.path.dirname(os.path.abspath(__file__))
VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
EARSENTRY = os.environ.get("EARSENTRY_BIN", "")
EXIT_HOLD_SOURCE = os.path.join(HERE, "exit_hold.c")
# Generous, for a busy machine: only a test about to fail waits this long.
TIMEOUT = 60
NOT_TRUSTED = '{"error":"not-trusted"}\n'
APP_NOT_RUNNING = '{"error":"app-not-running"}\n'


def withoutBuses(env):
    env = dict(env)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    return env


def brokenPipe():
    """The writing end of a pipe whose reading end is closed: every write to
    it fails (and raises SIGPIPE unless that is ignored)."""
    readEnd, writeEnd = os.pipe()
    os.close(readEnd)
    return writeEnd


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class RefusalStatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voxtrail-ends-")
        cls.shim = os.path.join(cls.dir, "exit_hold.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", cls.shim, EXIT_HOLD_SOURCE, "-ldl",
                        "-lpthread"], check=True)
        cls.s = a11y.startSession()

    @classmethod
    def tearDownClass(cls):
        a11y.stopSession(cls.s)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def refuse(self, arguments, env, line, status, before=None):
        """Starts a watch as a host does, reads its refusal, closes its
        standard input at once and checks the status."""
        env = dict(env, LD_PRELOAD=self.shim)
        watch = subprocess.Popen([VOXTRAIL, *arguments], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(a11y.endProcess, watch)
        if before:
            before(watch)
        # The speakers of the polls before the refusal come first.
        got = a11y.readLine(watch.stdout, TIMEOUT)
        while got is not None and '"speakers"' in got:
            got = a11y.readLine(watch.stdout, TIMEOUT)
        self.assertEqual(got, line)
        schema_check.voxtrailLine(line)
        watch.stdin.close()
        self.assertEqual(watch.wait(TIMEOUT), status)

    def test_a_refusal_ends_with_its_status_when_the_host_closes_input_at_once(self):
        app = None

        def quitTarget(watch):
            self.assertIsNotNone(a11y.readLine(watch.stdout, TIMEOUT))
            a11y.quitFixture(self.s, app)

        def withdrawPermission(watch):
            self.assertIsNotNone(a11y.readLine(watch.stdout, TIMEOUT))
            a11y.setEnabled(self.s, False)
            self.addCleanup(a11y.setEnabled, self.s, True)

        # (case, arguments, the refusal, its status, what brings it about
        # once the watch has named the speaker; None: the refusal at start).
        # The permission is withdrawn last: the session keeps it off.
        cases = [
            ("no target at start", ["watch", "nosuchapplication"], APP_NOT_RUNNING, 3, None),
            ("the target quits", ["watch", a11y.FIXTURE_NAME, "50"], APP_NOT_RUNNING, 3, quitTarget),
            ("the permission is withdrawn", ["watch", a11y.FIXTURE_NAME, "50"], NOT_TRUSTED, 2,
             withdrawPermission),
        ]
        for name, arguments, line, status, before in cases:
            with self.subTest(name):
                if before:
                    app = a11y.startFixture(self.s)
                self.refuse(arguments, self.s.env, line, status, before)


class ClosedOutputTest(unittest.TestCase):
    """Each program with standard output or error a pipe that nobody reads
    any more: the write fails, and the process goes on to its usual end."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ends-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def run_with(self, arguments, env, closed, stdin=subprocess.DEVNULL):
        broken = brokenPipe()
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        streams[closed] = broken
        try:
            result = subprocess.run(arguments, env=env, stdin=stdin, timeout=TIMEOUT, check=False, **streams)
        finally:
            os.close(broken)
        self.assertNotEqual(result.returncode, -signal.SIGPIPE, "ended by SIGPIPE")
        return result

    @unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
    def test_voxtrail(self):
        env = withoutBuses(os.environ)
        # (arguments, the stream closed, what comes on the other, status)
        cases = [
            (["trust"], "stdout", b"[voxtrail] not trusted: ", 0),
            (["trust"], "stderr", b'{"trusted":false}\n', 0),
            (["--help"], "stdout", b"", 0),
            (["dump", "x"], "stdout", b"[voxtrail] not trusted: ", 2),
            (["dump", "x"], "stderr", NOT_TRUSTED.encode(), 2),
        ]
        for arguments, closed, other, status in cases:
            with self.subTest(arguments=arguments, closed=closed):
                result = self.run_with([VOXTRAIL, *arguments], env, closed)
                self.assertEqual(result.returncode, status)
                self.assertTrue((result.stderr if closed == "stdout" else result.stdout).startswith(other))

    @unittest.skipUnless(EARSENTRY, "EARSENTRY_BIN is not set")
    def test_earsentry(self):
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.home, "no-server"), HOME=self.home,
                   XDG_RUNTIME_DIR=self.home, XDG_CONFIG_HOME=self.home)
        env.pop("PULSE_COOKIE", None)
        self.assertEqual(self.run_with([EARSENTRY, "--version"], env, "stdout").returncode, 0)
        # Standard input at its end from the start: earsentry still writes
        # its first line, into the closed pipe, and then ends.
        readEnd, writeEnd = os.pipe()
        os.close(writeEnd)
        try:
            result = self.run_with([EARSENTRY], env, "stdout", stdin=readEnd)
        finally:
            os.close(readEnd)
        self.assertEqual((result.returncode, result.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
