"""earsentry end to end against a private PulseAudio server: real recorders
start and stop, the default source moves, and the server dies and returns."""

import os
import queue
import signal
import subprocess
import threading
import time
import unittest

import schema_check
from pulse_support import AudioServer, end_process, wait_until

EARSENTRY_BIN = os.environ.get("EARSENTRY_BIN", "../build/earsentry/earsentry")
INACTIVE = {"active": False, "apps": []}
# Generous bounds for a line to arrive; the latency itself is measured by
# bench/pulse_latency.py, not here.
LINE_TIMEOUT = 5.0


class Earsentry:
    """earsentry as its host runs it: standard input a pipe, every line read
    as it comes with the time it arrived."""

    def __init__(self, server):
        self.proc = subprocess.Popen([EARSENTRY_BIN], env=server.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), schema_check.earsentryLineOrProblem(raw)))

    def next_line(self, timeout=LINE_TIMEOUT):
        try:
            return self.lines.get(timeout=timeout)[1]
        except queue.Empty:
            raise AssertionError("earsentry wrote no line within %.1f s" % timeout)

    def pending_lines(self):
        found = []
        while not self.lines.empty():
            found.append(self.lines.get()[1])
        return found

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            end_process(self.proc, signal.SIGKILL)
        self.stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        self.proc.stdout.close()


def user(pid, name="parecord", bundle=None):
    entry = {"pid": pid}
    if bundle is not None:
        entry["bundleId"] = bundle
    if name is not None:
        entry["name"] = name
    return entry


def recording(*users):
    return {"active": True, "apps": sorted(users, key=lambda u: u["pid"])}


class PulseTest(unittest.TestCase):
    def setUp(self):
        self.server = AudioServer()
        self.addCleanup(self.server.close)
        self.server.start()
        self.earsentry = None

    def tearDown(self):
        if self.earsentry is not None:
            self.earsentry.close()
            self.assertEqual(self.earsentry.proc.returncode, 0)
            self.assertEqual(self.earsentry.stderr, b"", "earsentry writes nothing on stderr")

    def start(self):
        self.earsentry = Earsentry(self.server)
        return self.earsentry

    def wait_for_streams(self, count):
        self.assertTrue(wait_until(lambda: self.server.source_outputs() == count, 5.0),
                        "the server never had %d recording streams" % count)

    def watching(self):
        """What earsentry's client tells the server it listens to."""
        out = self.server.pactl("list", "clients")
        for block in out.split("\n\n"):
            if 'application.name = "earsentry"' in block:
                for line in block.splitlines():
                    if "earsentry.watching" in line:
                        return line.split("=", 1)[1].strip().strip('"')
                return ""
        return None

    def test_recorders_appear_sorted_and_leave(self):
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        first = self.server.parecord("--property=application.id=test.sample.recorder")
        self.assertEqual(es.next_line(),
                         recording(user(first.pid, bundle="test.sample.recorder")))
        second = self.server.parecord()
        self.assertEqual(es.next_line(),
                         recording(user(first.pid, bundle="test.sample.recorder"),
                                   user(second.pid)))
        self.server.end(first)
        self.assertEqual(es.next_line(), recording(user(second.pid)))
        self.server.end(second)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_first_line_shows_a_recorder_already_running(self):
        rec = self.server.parecord()
        self.wait_for_streams(1)
        es = self.start()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))

    def test_streams_that_are_not_microphone_use(self):
        # Each of these opens a recording stream that must neither be listed
        # nor make input active: a real recorder started afterwards is the
        # next line on its own, and stopping it brings back the idle line
        # even though the level meter keeps the microphone running.
        cases = [
            ("corked", lambda: self.server.peak_recorder("corked")),
            ("level meter", lambda: self.server.peak_recorder("peak")),
            ("sink monitor", lambda: self.server.parecord("--device=speakers.monitor")),
        ]
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        for count, (label, open_stream) in enumerate(cases, 1):
            with self.subTest(label):
                open_stream()
                self.wait_for_streams(count)
                rec = self.server.parecord()
                self.assertEqual(es.next_line(), recording(user(rec.pid)))
                self.server.end(rec)
                self.assertEqual(es.next_line(), INACTIVE)
        self.assertIn("RUNNING", self.server.pactl("list", "short", "sources"))

    def test_listener_follows_the_default_source(self):
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        self.assertTrue(wait_until(lambda: self.watching() == "dIn@system gone@mic", 5.0),
                        self.watching())
        # A module-owned stream belongs to no process, so only the device's
        # running state shows it. It stays on mic2 when the default moves.
        self.server.pactl("load-module", "module-loopback", "source=mic2", "sink=speakers",
                          "source_dont_move=true")
        self.wait_for_streams(1)
        self.assertEqual(es.pending_lines(), [])
        for default, expected in [("mic2", "dIn@system gone@mic2"),
                                  ("mic", "dIn@system gone@mic"),
                                  ("mic2", "dIn@system gone@mic2")]:
            self.server.pactl("set-default-source", default)
            self.assertTrue(wait_until(lambda: self.watching() == expected, 5.0),
                            "%s != %s" % (self.watching(), expected))
            self.assertEqual(es.next_line(), {"active": default == "mic2", "apps": []})
        self.server.pactl("suspend-source", "mic2", "1")
        self.assertEqual(es.next_line(), INACTIVE)
        self.server.pactl("suspend-source", "mic2", "0")
        self.assertEqual(es.next_line(), {"active": True, "apps": []})
        # The monitor of a sink is no microphone: no device is watched.
        self.server.pactl("set-default-source", "speakers.monitor")
        self.assertTrue(wait_until(lambda: self.watching() == "dIn@system", 5.0),
                        self.watching())
        self.assertEqual(es.next_line(), INACTIVE)

    def test_server_dies_and_returns(self):
        rec = self.server.parecord()
        self.wait_for_streams(1)
        es = self.start()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))
        self.server.kill()
        self.server.end(rec)
        self.assertEqual(es.next_line(), INACTIVE)
        ticks = es.cpu_ticks()
        time.sleep(3.0)
        self.assertIsNone(es.proc.poll(), "earsentry exited without its server")
        self.assertLessEqual(es.cpu_ticks() - ticks, 10,
                             "earsentry used CPU while the server was gone")
        self.assertEqual(es.pending_lines(), [])
        self.server.start()
        back = time.monotonic()
        rec = self.server.parecord("--property=application.id=test.back")
        self.assertEqual(es.next_line(), recording(user(rec.pid, bundle="test.back")))
        # The reconnection backoff keeps this well inside a second.
        self.assertLess(time.monotonic() - back, 1.0)

    def test_server_absent_at_start(self):
        self.server.stop()
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        self.server.start()
        rec = self.server.parecord()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))


if __name__ == "__main__":
    unittest.main()
