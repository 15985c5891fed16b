"""voxtrail on Linux, end to end: the real binary against a GTK meeting window
on a private accessibility bus (see a11y_session.py), checked against an
independent pyatspi reading of the same tree."""

import json
import os
import queue
import subprocess
import threading
import time
import unittest
import uuid

import a11y_session as a11y
import schema_check

VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
INTERVAL_MS = 200
# What the accessibility switch and the launcher need to answer at once, plus
# room for a loaded machine.
SLACK_S = 0.45
FIXTURE_SPEAKERS = [{"id": "tile-alice", "speaker": "Alice"}, {"id": "Carol", "speaker": "Carol"}]


def runVoxtrail(env, *args, timeout=60):
    result = subprocess.run([VOXTRAIL, *args], env=env, capture_output=True, text=True, timeout=timeout,
                            stdin=subprocess.DEVNULL)
    schema_check.voxtrailOutput(result.stdout)
    for line in result.stderr.splitlines():
        schema_check.voxtrailLogLine(line)
    return result.returncode, result.stdout, result.stderr


def setEnabled(s, enabled):
    from gi.repository import GLib
    a11y.busCall(None, s.env["DBUS_SESSION_BUS_ADDRESS"], "org.a11y.Bus", "/org/a11y/bus",
                 "org.freedesktop.DBus.Properties", "Set",
                 GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", enabled))))


def isEnabled(s):
    from gi.repository import GLib
    return a11y.busCall(None, s.env["DBUS_SESSION_BUS_ADDRESS"], "org.a11y.Bus", "/org/a11y/bus",
                        "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("org.a11y.Status", "IsEnabled")), "(v)")[0]


def startWatch(s, bundleId=a11y.FIXTURE_NAME):
    """Starts `voxtrail watch`; returns it and one queue of (time, stream, line) per stream."""
    proc = subprocess.Popen([VOXTRAIL, "watch", bundleId, str(INTERVAL_MS)], env=s.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = {"out": queue.Queue(), "err": queue.Queue()}

    def pump(stream, name):
        for line in stream:
            lines[name].put((time.monotonic(), name, line.rstrip("\n")))
        lines[name].put((time.monotonic(), name, None))

    for stream, name in ((proc.stdout, "out"), (proc.stderr, "err")):
        threading.Thread(target=pump, args=(stream, name), daemon=True).start()
    return proc, lines


def nextLine(lines, timeout, stream="out"):
    try:
        entry = lines[stream].get(timeout=timeout)
    except queue.Empty:
        return None
    if entry[2] is not None:
        (schema_check.voxtrailLine if stream == "out" else schema_check.voxtrailLogLine)(entry[2])
    return entry


def speakersOf(line):
    event = json.loads(line)
    return event.get("speakers")


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class WithoutBusTest(unittest.TestCase):
    def test_trust_is_false_and_nothing_is_started_without_a_bus_in_the_environment(self):
        # A display is offered on purpose: libdbus would launch a session bus
        # for it if asked for one without an address.
        s = a11y.startSession()
        try:
            mark = uuid.uuid4().hex
            env = {k: v for k, v in s.env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS")}
            env["VOXTRAIL_TEST_MARK"] = mark
            for mode in ("trust", "prompt"):
                with self.subTest(mode=mode):
                    status, out, _ = runVoxtrail(env, mode)
                    self.assertEqual((status, out), (0, '{"trusted":false}\n'))
            status, out, _ = runVoxtrail(env, "dump", a11y.FIXTURE_NAME)
            self.assertEqual((status, out), (2, '{"error":"not-trusted"}\n'))
            self.assertEqual(processesMarked(mark), [])
        finally:
            a11y.stopSession(s)


def processesMarked(mark):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or a11y.isGone(int(entry)):
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s, cls.app = a11y.startSessionWithFixture()

    @classmethod
    def tearDownClass(cls):
        pids = a11y.sessionPids(cls.s)
        a11y.stopSession(cls.s)
        assert all(a11y.isGone(p) for p in pids), "a process of the session outlived it"

    def test_trust_follows_the_accessibility_switch_and_prompt_turns_it_on(self):
        try:
            self.assertEqual(runVoxtrail(self.s.env, "trust")[:2], (0, '{"trusted":true}\n'))
            setEnabled(self.s, False)
            self.assertEqual(runVoxtrail(self.s.env, "trust")[:2], (0, '{"trusted":false}\n'))
            self.assertEqual(runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME)[:2],
                             (2, '{"error":"not-trusted"}\n'))
            # The prompt answers with the state before it and leaves the
            # switch on.
            self.assertEqual(runVoxtrail(self.s.env, "prompt")[:2], (0, '{"trusted":false}\n'))
            self.assertTrue(isEnabled(self.s))
            self.assertEqual(runVoxtrail(self.s.env, "prompt")[:2], (0, '{"trusted":true}\n'))
            self.assertEqual(runVoxtrail(self.s.env, "trust")[:2], (0, '{"trusted":true}\n'))
        finally:
            setEnabled(self.s, True)

    def test_dump_equals_an_independent_pyatspi_reading(self):
        exe = os.path.basename(os.readlink(f"/proc/{self.app.pid}/exe"))
        cases = [  # bundle identifier, maxDepth, maxNodes
            (a11y.FIXTURE_NAME, None, None),
            (exe, None, None),  # matched by the executable's file name
            (a11y.FIXTURE_NAME, 0, 50000),
            (a11y.FIXTURE_NAME, 2, 50000),
            (a11y.FIXTURE_NAME, 60, 1),
            (a11y.FIXTURE_NAME, 60, 5),
            (a11y.FIXTURE_NAME, 1, 3),
            (a11y.FIXTURE_NAME, 60, 0),
        ]
        for bundleId, depth, nodes in cases:
            with self.subTest(bundleId=bundleId, depth=depth, nodes=nodes):
                args = [bundleId] + ([str(depth), str(nodes)] if depth is not None else [])
                status, out, err = runVoxtrail(self.s.env, "dump", *args)
                self.assertEqual((status, err), (0, ""))
                expected = a11y.pyatspiDump(self.s, bundleId, *([depth, nodes] if depth is not None else []))
                self.assertEqual(json.loads(out), expected)

    def test_dump_of_an_application_that_is_not_running(self):
        self.assertEqual(runVoxtrail(self.s.env, "dump", "no.such.app")[:2], (3, '{"error":"app-not-running"}\n'))


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class WatchTest(unittest.TestCase):
    def setUp(self):
        self.s = a11y.startSession()
        self.watch = None
        try:
            self.app = a11y.startFixture(self.s)
        except BaseException:
            a11y.stopSession(self.s)
            raise

    def tearDown(self):
        if self.watch:
            a11y.endProcess(self.watch)
        pids = a11y.sessionPids(self.s)
        a11y.stopSession(self.s)
        self.assertTrue(all(a11y.isGone(p) for p in pids))

    def firstSpeakers(self, lines):
        entry = nextLine(lines, 5.0)
        self.assertIsNotNone(entry, "no speakers line")
        self.assertEqual(speakersOf(entry[2]), FIXTURE_SPEAKERS)

    def test_a_label_change_is_printed_within_one_interval_and_a_quit_ends_the_watch(self):
        self.watch, lines = startWatch(self.s)
        self.firstSpeakers(lines)
        a11y.command(self.app, "speak Bob is speaking")
        changed = time.monotonic()
        while True:
            entry = nextLine(lines, 2.0)
            self.assertIsNotNone(entry, "Bob was never printed")
            if {"id": "Bob", "speaker": "Bob"} in speakersOf(entry[2]):
                break
        self.assertLessEqual(entry[0] - changed, INTERVAL_MS / 1000 + SLACK_S)
        self.assertEqual(speakersOf(entry[2]), sorted(FIXTURE_SPEAKERS + [{"id": "Bob", "speaker": "Bob"}],
                                                      key=lambda sp: sp["speaker"]))

        a11y.quitFixture(self.s, self.app)
        last = None
        while (entry := nextLine(lines, 5.0)) and entry[2] is not None:
            last = entry[2]
        self.assertEqual(last, '{"error":"app-not-running"}')
        self.assertEqual(self.watch.wait(5), 3)

    def test_a_relaunch_is_followed(self):
        self.watch, lines = startWatch(self.s)
        self.firstSpeakers(lines)
        second = a11y.startFixture(self.s)
        a11y.quitFixture(self.s, self.app)
        entry = nextLine(lines, 5.0, stream="err")
        self.assertEqual(entry[2], f"[voxtrail] {a11y.FIXTURE_NAME} relaunched as pid {second.pid}")
        a11y.command(second, "speak Bob is speaking")
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            entry = nextLine(lines, 1.0)
            if entry and {"id": "Bob", "speaker": "Bob"} in speakersOf(entry[2]):
                break
        else:
            self.fail("the relaunched application was not read")
        self.assertIsNone(self.watch.poll())

    def test_a_blocked_application_keeps_every_tick_bounded(self):
        self.watch, lines = startWatch(self.s)
        self.firstSpeakers(lines)
        # The change is announced just before the main loop stops, so the
        # next tick has something to fetch from an application that will not
        # answer.
        blockSeconds = 3.0
        self.app.stdin.write(f"speak Bob is speaking\nblock {blockSeconds}\n")
        self.app.stdin.flush()
        start = time.monotonic()
        stamps = []
        while time.monotonic() - start < blockSeconds + 1.0:
            entry = nextLine(lines, 2.0)
            self.assertIsNotNone(entry, "the watch stopped printing")
            speakers = speakersOf(entry[2])
            self.assertTrue(all(sp in speakers for sp in FIXTURE_SPEAKERS), entry[2])
            self.assertLessEqual(len(speakers), 3, entry[2])
            stamps.append(entry[0])
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # One request may wait for the messaging timeout, and then no other
        # request goes to the stuck application for a while. libatspi looks
        # at the clock only after each wait on the connection, and a wait may
        # itself last a whole timeout, so that one request can take up to
        # twice the timeout before it gives up.
        self.assertLessEqual(max(gaps), INTERVAL_MS / 1000 + 2 * 0.5 + SLACK_S,
                             [round(g, 3) for g in gaps])
        self.assertIsNone(self.watch.poll())
        self.assertIsNone(nextLine(lines, 0, stream="err"))


if __name__ == "__main__":
    unittest.main()
