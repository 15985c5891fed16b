"""earsentry as a process: its first line with no audio server to ask, and
the ways its life ends (parent exit, end of a piped standard input)."""

import ctypes
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import schema_check

EARSENTRY_BIN = os.environ.get("EARSENTRY_BIN", "../build/earsentry/earsentry")
IDLE_LINE = b'{"active":false,"apps":[]}\n'
# How long to wait for what is due at once (a line, an exit): a deadline that
# only matters when a test is about to fail, with room for a busy machine.
TIMEOUT = 60.0
PR_SET_CHILD_SUBREAPER = 36


def quiet_env(home):
    """An environment in which no audio server can be reached or spawned, so
    every audio read fails and the system counts as idle."""
    env = dict(os.environ)
    env.update(PULSE_SERVER="unix:" + os.path.join(home, "no-server"),
               HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home)
    env.pop("PULSE_COOKIE", None)
    return env


def read_line(stream, timeout=TIMEOUT):
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise AssertionError("no line within %.1f s" % timeout)
    line = stream.readline()
    # The launcher of the parent-exit test shares the stream and writes a
    # process id before earsentry's lines.
    if line.startswith(b"{"):
        schema_check.earsentryLine(line)
    return line


def wait_status(pid, timeout=TIMEOUT):
    """The exit status of a child or adopted process, or None while it runs."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)


def still_running_after(pid, seconds):
    """Whether `pid`, not necessarily a child, is alive and not a zombie."""
    time.sleep(seconds)
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class EarsentryProcess(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="earsentry-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = quiet_env(self.home)

    def start(self, args=(), stdin=subprocess.PIPE):
        proc = subprocess.Popen([EARSENTRY_BIN, *args], env=self.env, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def test_first_line_idle_and_arguments_ignored(self):
        for args in ([], ["-help"], ["--Version"], ["watch", "--help"], ["watch", "-v", "com.example"]):
            with self.subTest(args=args):
                proc = self.start(args)
                self.assertEqual(read_line(proc.stdout), IDLE_LINE)
                proc.stdin.close()
                self.assertEqual(proc.wait(TIMEOUT), 0)
                self.assertEqual(proc.stdout.read(), b"")
                self.assertEqual(proc.stderr.read(), b"")

    def test_outside_a_session_nothing_is_left_in_home(self):
        # Root, sudo or cron: no session's variables. Looking for a server
        # there must not leave libpulse's runtime link in HOME (nor the
        # /tmp/pulse-* folder it would name).
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PULSE_", "XDG_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = self.home
        proc = subprocess.Popen([EARSENTRY_BIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        self.assertEqual(read_line(proc.stdout), IDLE_LINE)
        # The first line follows the first look for a server.
        proc.stdin.close()
        self.assertEqual(proc.wait(TIMEOUT), 0)
        self.assertEqual(proc.stderr.read(), b"")
        self.assertEqual(os.listdir(self.home), [])

    def test_help_and_version_answer_and_end(self):
        cases = [(["--version"], rb"earsentry \d+\.\d+\.\d+\n"),
                 (["--version", "x"], rb"earsentry \d+\.\d+\.\d+\n"),
                 (["--help"], rb"usage: earsentry\n(.*\n)+")]
        for args, pattern in cases:
            with self.subTest(args=args):
                result = subprocess.run([EARSENTRY_BIN, *args], env=self.env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=TIMEOUT, check=False)
                self.assertRegex(result.stdout, b"\\A" + pattern + b"\\Z")
                self.assertEqual((result.stderr, result.returncode), (b"", 0))

    def test_input_bytes_are_ignored_until_the_pipe_ends(self):
        proc = self.start()
        self.assertEqual(read_line(proc.stdout), IDLE_LINE)
        proc.stdin.write(b"quit\n\x00{}\n")
        proc.stdin.flush()
        self.assertTrue(still_running_after(proc.pid, 0.5))
        proc.stdin.close()
        self.assertEqual(proc.wait(TIMEOUT), 0)
        self.assertEqual(proc.stdout.read(), b"")
        self.assertEqual(proc.stderr.read(), b"")

    def test_input_closed_from_the_start_ends_at_once(self):
        read_end, write_end = os.pipe()
        os.close(write_end)
        proc = self.start(stdin=read_end)
        os.close(read_end)
        self.assertEqual(proc.wait(TIMEOUT), 0)
        # The line at start is still written: a host may rely on it.
        self.assertEqual(proc.stdout.read(), IDLE_LINE)
        self.assertEqual(proc.stderr.read(), b"")

    def test_parent_exit_ends_it(self):
        # This test process adopts orphans, so it can collect earsentry's
        # status after the intermediate parent is gone. Standard input is the
        # null device, which earsentry does not watch: only the parent's exit
        # can end it.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        launcher = (
            "import subprocess, sys\n"
            "p = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL)\n"
            "print(p.pid, flush=True)\n"
            "sys.stdin.read()\n")
        parent = subprocess.Popen(["/usr/bin/python3", "-c", launcher, EARSENTRY_BIN],
                                  env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, parent)
        # The launcher's line and earsentry's first line share the pipe and
        # may come in either order.
        lines = [read_line(parent.stdout), read_line(parent.stdout)]
        self.assertIn(IDLE_LINE, lines)
        lines.remove(IDLE_LINE)
        pid = int(lines[0])
        self.addCleanup(self.kill_quietly, pid)
        self.assertTrue(still_running_after(pid, 0.5))

        parent.stdin.close()
        self.assertEqual(parent.wait(TIMEOUT), 0)
        self.assertEqual(wait_status(pid), 0)
        self.assertEqual(parent.stdout.read(), b"")
        self.assertEqual(parent.stderr.read(), b"")

    def kill_quietly(self, pid):
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


if __name__ == "__main__":
    unittest.main()
