"""voxtrail on Linux, end to end: the real binary against a GTK meeting window
on a private accessibility bus (see a11y_session.py), checked against an
independent pyatspi reading of the same tree."""

import collections
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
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
# A window of about this many extra elements, whose row TRAP_ROW ends the
# application with TRAP_STATUS when it is read (see fixture_app.py).
TRAP_BIG = 1100
TRAP_ROW = 50
TRAP_STATUS = 70
# How long to wait for something that is due at once (a line, the end of a
# process): a deadline that only matters when a test is about to fail, far
# beyond what a machine busy with other work needs. Where a test bounds how
# soon something comes, it waits this long and compares the time it came.
WAIT_S = 60.0
FIXTURE_SPEAKERS = [{"id": "tile-alice", "speaker": "Alice"}, {"id": "Carol", "speaker": "Carol"}]
# The window with a tree view of 20,000 rows: its first poll reads as many
# rows as the budget allows, asked for many at a time; later polls, each
# 200 ms apart, must come without a stall (one took 0.5 to 9 s while the view
# was asked for all of its rows, and every poll would cross the bus for every
# row again had their states been cached, which GTK 3 says are transient),
# with room for a loaded machine.
TREE_FIRST_LINE_S = 60.0
TREE_STEADY_LINES = 15
# Far above the interval, so that a busy machine passes, and far below the
# seconds that a view answering for every row would stall the watch.
TREE_GAP_BOUND_MS = 3000


def runVoxtrail(env, *args, timeout=60):
    result = subprocess.run([VOXTRAIL, *args], env=env, capture_output=True, text=True, timeout=timeout,
                            stdin=subprocess.DEVNULL)
    schema_check.voxtrailOutput(result.stdout)
    for line in result.stderr.splitlines():
        schema_check.voxtrailLogLine(line)
    return result.returncode, result.stdout, result.stderr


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
            status, out, err = runVoxtrail(env, "dump", a11y.FIXTURE_NAME)
            self.assertEqual((status, out), (2, '{"error":"not-trusted"}\n'))
            self.assertIn("[voxtrail] not trusted: no session bus in the environment", err)
            self.assertEqual(processesMarked(mark), [])
        finally:
            a11y.stopSession(s)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class TrustReasonTest(unittest.TestCase):
    """A refusal says on standard error why the permission is missing."""

    def test_each_missing_piece_is_named(self):
        root = tempfile.mkdtemp(prefix="voxtrail-bus-")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        # The launcher that the prompt starts keeps the accessibility switch
        # in the user's settings and its files under the user's folders: here
        # in memory and under this test's own folder, never the caller's.
        home = os.path.join(root, "home")
        os.makedirs(home)
        env.update(HOME=home, XDG_RUNTIME_DIR=root, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   GSETTINGS_BACKEND="memory")
        # A session bus on which no accessibility bus launcher runs, as after
        # installing at-spi2-core in a running session.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                                f"--address=unix:path={root}/bus", "--print-address=1"],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env, text=True)
        try:
            address = a11y.readLine(bus.stdout, a11y.START_TIMEOUT)
            self.assertTrue(address, "the session bus did not start")
            cases = [
                ({"DBUS_SESSION_BUS_ADDRESS": address.strip()},
                 "the accessibility bus launcher (org.a11y.Bus) is not running on the session bus"),
                ({"DBUS_SESSION_BUS_ADDRESS": f"unix:path={root}/nothing"},
                 f"the session bus at unix:path={root}/nothing cannot be reached"),
                ({"AT_SPI_BUS_ADDRESS": f"unix:path={root}/nothing"},
                 "the accessibility bus cannot be reached"),
            ]
            for extra, reason in cases:
                with self.subTest(reason=reason):
                    status, out, err = runVoxtrail(dict(env, **extra), "trust")
                    self.assertEqual((status, out), (0, '{"trusted":false}\n'))
                    self.assertIn(f"[voxtrail] not trusted: {reason}", err)
            # The prompt has the session bus start the launcher, which the
            # distribution's package makes activatable.
            session = dict(env, DBUS_SESSION_BUS_ADDRESS=address.strip())
            self.assertEqual(runVoxtrail(session, "prompt")[:2], (0, '{"trusted":false}\n'))
            self.assertTrue(a11y.waitUntil(lambda: runVoxtrail(session, "trust")[1] == '{"trusted":true}\n',
                                           a11y.START_TIMEOUT))
        finally:
            # What the bus started for the prompt ends with it.
            for pid in reversed(a11y.descendantsOf(bus.pid)):
                a11y.endPid(pid)
            a11y.endProcess(bus)
            shutil.rmtree(root, ignore_errors=True)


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

    def test_a_display_that_cannot_be_opened_is_not_asked(self):
        # The launcher's answer on the session bus gives the accessibility
        # bus, so a stale DISPLAY neither matters nor makes a library warn.
        env = {k: v for k, v in self.s.env.items() if k != "AT_SPI_BUS_ADDRESS"}
        env["DISPLAY"] = ":99"
        self.assertEqual(runVoxtrail(env, "trust"), (0, '{"trusted":true}\n', ""))
        status, out, err = runVoxtrail(env, "dump", a11y.FIXTURE_NAME, "1")
        self.assertEqual((status, err), (0, ""))

    def test_trust_follows_the_accessibility_switch_and_prompt_turns_it_on(self):
        try:
            self.assertEqual(runVoxtrail(self.s.env, "trust")[:2], (0, '{"trusted":true}\n'))
            a11y.setEnabled(self.s, False)
            self.assertEqual(runVoxtrail(self.s.env, "trust"),
                             (0, '{"trusted":false}\n', "[voxtrail] not trusted: the accessibility switch is off"
                              " (org.a11y.Status IsEnabled): voxtrail prompt turns it on\n"))
            self.assertEqual(runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME)[:2],
                             (2, '{"error":"not-trusted"}\n'))
            # The prompt answers with the state before it and leaves the
            # switch on.
            self.assertEqual(runVoxtrail(self.s.env, "prompt")[:2], (0, '{"trusted":false}\n'))
            self.assertTrue(isEnabled(self.s))
            self.assertEqual(runVoxtrail(self.s.env, "prompt")[:2], (0, '{"trusted":true}\n'))
            self.assertEqual(runVoxtrail(self.s.env, "trust")[:2], (0, '{"trusted":true}\n'))
        finally:
            a11y.setEnabled(self.s, True)

    def test_dump_equals_an_independent_pyatspi_reading(self):
        cases = [  # bundle identifier, maxDepth, maxNodes
            (a11y.FIXTURE_NAME, None, None),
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
        # The window runs in Python: the interpreter's file name names
        # whichever Python program registered first, so it names none.
        exe = os.path.basename(os.readlink(f"/proc/{self.app.pid}/exe"))
        for name in ("no.such.app", exe, "python3"):
            with self.subTest(name=name):
                self.assertEqual(runVoxtrail(self.s.env, "dump", name)[:2], (3, '{"error":"app-not-running"}\n'))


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
        entry = nextLine(lines, WAIT_S)
        self.assertIsNotNone(entry, "no speakers line")
        self.assertEqual(speakersOf(entry[2]), FIXTURE_SPEAKERS)

    def test_a_label_change_is_printed_within_one_interval_and_a_quit_ends_the_watch(self):
        self.watch, lines = startWatch(self.s)
        self.firstSpeakers(lines)
        a11y.command(self.app, "speak Bob is speaking")
        changed = time.monotonic()
        while True:
            entry = nextLine(lines, WAIT_S)
            self.assertIsNotNone(entry, "Bob was never printed")
            if {"id": "Bob", "speaker": "Bob"} in speakersOf(entry[2]):
                break
        self.assertLessEqual(entry[0] - changed, INTERVAL_MS / 1000 + SLACK_S)
        self.assertEqual(speakersOf(entry[2]), sorted(FIXTURE_SPEAKERS + [{"id": "Bob", "speaker": "Bob"}],
                                                      key=lambda sp: sp["speaker"]))

        a11y.quitFixture(self.s, self.app)
        last = None
        while (entry := nextLine(lines, WAIT_S)) and entry[2] is not None:
            last = entry[2]
        self.assertEqual(last, '{"error":"app-not-running"}')
        self.assertEqual(self.watch.wait(WAIT_S), 3)

    def test_a_relaunch_is_followed(self):
        self.watch, lines = startWatch(self.s)
        self.firstSpeakers(lines)
        second = a11y.startFixture(self.s)
        a11y.quitFixture(self.s, self.app)
        entry = nextLine(lines, WAIT_S, stream="err")
        self.assertIsNotNone(entry, "the relaunch was not logged")
        self.assertEqual(entry[2], f"[voxtrail] {a11y.FIXTURE_NAME} relaunched as pid {second.pid}")
        a11y.command(second, "speak Bob is speaking")
        self.assertIsNotNone(waitForSpeaker(lines, {"id": "Bob", "speaker": "Bob"}, WAIT_S),
                             "the relaunched application was not read")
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
            entry = nextLine(lines, WAIT_S)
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


def nextSpeakers(lines, count, timeout=WAIT_S):
    """The next `count` speakers lines, as (time, speakers); fewer when the
    watch ends or `timeout` seconds pass first."""
    found = []
    end = time.monotonic() + timeout
    while len(found) < count and (left := end - time.monotonic()) > 0:
        entry = nextLine(lines, left)
        if entry is None:
            break
        if entry[2] is None:
            found.append((entry[0], None))
            break
        found.append((entry[0], speakersOf(entry[2])))
    return found


def errLines(lines):
    found = []
    while (entry := nextLine(lines, 0, stream="err")) and entry[2] is not None:
        found.append(entry[2])
    return found


def waitForSpeaker(lines, speaker, seconds):
    """The time the speaker record first shows within `seconds`, or None."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        entry = nextLine(lines, left)
        if entry is None or entry[2] is None:
            return None
        if speaker in speakersOf(entry[2]):
            return entry[0]
    return None


def waitForLineWithout(lines, speaker, seconds):
    """The time of the first speakers line within `seconds` that does not
    name the speaker record, or None."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        entry = nextLine(lines, left)
        if entry is None or entry[2] is None:
            return None
        if speaker not in speakersOf(entry[2]):
            return entry[0]
    return None


def startMonitor(s, name, rule):
    """A monitor of the session's accessibility bus that writes the messages
    matching `rule` into a file of the session's, once it has started (it
    writes its own first messages there), and that file."""
    log = os.path.join(s.root, name)
    with open(log, "w") as out:
        monitor = subprocess.Popen(["dbus-monitor", "--address", s.a11yAddress, rule], stdout=out,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=s.env)
    if not a11y.waitUntil(lambda: os.path.getsize(log) > 0, WAIT_S):
        a11y.endProcess(monitor)
        raise AssertionError("the bus monitor did not start")
    return monitor, log


def walk(node):
    yield node
    for child in node.get("children", []):
        yield from walk(child)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class FaultTest(unittest.TestCase):
    """Windows and desktops that misbehave the way real ones do."""

    def setUp(self):
        self.s = a11y.startSession()
        self.watch = None
        self.stopped = []

    def tearDown(self):
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        if self.watch:
            a11y.endProcess(self.watch)
        pids = a11y.sessionPids(self.s)
        a11y.stopSession(self.s)
        self.assertTrue(all(a11y.isGone(p) for p in pids))

    def stop(self, pid):
        os.kill(pid, signal.SIGSTOP)
        self.stopped.append(pid)

    def cont(self, pid):
        os.kill(pid, signal.SIGCONT)
        self.stopped.remove(pid)

    def assertOnlyLogLines(self, lines):
        for line in errLines(lines):
            self.assertTrue(line.startswith("[voxtrail] "), line)

    def test_a_stopped_application_named_by_its_bus_name_is_unknown_not_gone(self):
        # Its name on the bus is the one thing voxtrail must ask it; a stopped
        # application cannot say it, and may still be the target.
        app = a11y.startFixture(self.s)
        self.stop(app.pid)
        status, out, err = runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME, timeout=120)
        self.assertEqual((status, json.loads(out)["windows"]), (0, []))
        self.assertIn("did not say its name in time", err)
        self.watch, lines = startWatch(self.s)
        entry = nextLine(lines, WAIT_S, stream="err")
        self.assertIn("did not say its name in time", entry[2] if entry else "")
        self.assertIsNone(self.watch.poll())
        self.cont(app.pid)
        self.assertIsNotNone(waitForSpeaker(lines, {"id": "tile-alice", "speaker": "Alice"}, WAIT_S))

    def test_changes_without_an_event_are_seen(self):
        app = a11y.startFixture(self.s)
        self.watch, lines = startWatch(self.s)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S))
        # GTK packs the label without announcing it.
        a11y.command(app, "add Dave is speaking")
        added = time.monotonic()
        seen = waitForSpeaker(lines, {"id": "Dave", "speaker": "Dave"}, WAIT_S)
        self.assertIsNotNone(seen, "the unannounced label was never printed")
        self.assertLessEqual(seen - added, 1.0 + SLACK_S)

        # An accessible id that appears is read again within ten seconds, one
        # that changes within five.
        a11y.command(app, "speak Bob is speaking")
        a11y.command(app, "setid tile-1")
        appeared = time.monotonic()
        seen = waitForSpeaker(lines, {"id": "tile-1", "speaker": "Bob"}, WAIT_S)
        self.assertIsNotNone(seen, "the new id was never printed")
        self.assertLessEqual(seen - appeared, 10.0 + 2 * SLACK_S)
        a11y.command(app, "setid tile-2")
        changed = time.monotonic()
        seen = waitForSpeaker(lines, {"id": "tile-2", "speaker": "Bob"}, WAIT_S)
        self.assertIsNotNone(seen, "the changed id was never printed")
        self.assertLessEqual(seen - changed, 5.0 + INTERVAL_MS / 1000 + SLACK_S)
        self.assertIsNone(self.watch.poll())
        self.assertOnlyLogLines(lines)

    def test_changes_without_an_event_deep_in_a_large_window_are_seen(self):
        # Far beyond the first 2,000 elements: the label goes into the row at
        # three quarters of a window of about 5,000. Each change must show
        # within a second; the deadline leaves room for a busy machine, and
        # the delays are written out for the record.
        app = a11y.startFixture(self.s, big=5000)
        self.watch, lines = startWatch(self.s)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], 30.0))
        dave = {"id": "Dave", "speaker": "Dave"}
        delays = []
        for _ in range(2):
            a11y.command(app, "addat 0.75 Dave is speaking")
            added = time.monotonic()
            seen = waitForSpeaker(lines, dave, 5.0)
            self.assertIsNotNone(seen, "the unannounced label was never printed")
            a11y.command(app, "remove")
            removed = time.monotonic()
            gone = waitForLineWithout(lines, dave, 5.0)
            self.assertIsNotNone(gone, "the unannounced removal was never seen")
            delays += [seen - added, gone - removed]
        print(f"\nunannounced add, removal at 75 % of 5,000 elements: {[round(d, 2) for d in delays]} s",
              file=sys.stderr)
        self.assertIsNone(self.watch.poll())
        self.assertOnlyLogLines(lines)

    def test_a_window_laid_out_again_and_again_stops_the_bounds_but_not_the_checks(self):
        # Resized over and over, a window of 5,000 elements lays out all of
        # them at every step, and GTK sends the bounds of each while a client
        # listens. The watch stops listening once they exceed its budget, and
        # still sees a label packed without an event within a second.
        app = a11y.startFixture(self.s, big=5000)
        monitor, log = startMonitor(self.s, "bounds-monitor.out", "type='method_call',member='DeregisterEvent'")
        try:
            self.watch, lines = startWatch(self.s)
            self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S))

            def stopped():
                with open(log) as f:
                    return '"object:bounds-changed"' in f.read()

            deadline = time.monotonic() + WAIT_S
            size = 0
            while not stopped() and time.monotonic() < deadline:
                size += 1
                a11y.command(app, f"resize {640 + 40 * (size % 2)} {480 + 40 * (size % 2)}")
            self.assertTrue(stopped(), "the watch never stopped listening for bounds")
        finally:
            a11y.endProcess(monitor)
        a11y.command(app, "addat 0.75 Dave is speaking")
        added = time.monotonic()
        seen = waitForSpeaker(lines, {"id": "Dave", "speaker": "Dave"}, WAIT_S)
        self.assertIsNotNone(seen, "the unannounced label was never printed")
        self.assertLessEqual(seen - added, 1.0 + SLACK_S)
        self.assertIsNone(self.watch.poll())
        self.assertOnlyLogLines(lines)

    def test_a_stopped_bystander_costs_one_timeout_at_most(self):
        bystander = a11y.startFixture(self.s, name="bystander")
        app = a11y.startFixture(self.s)
        self.stop(bystander.pid)
        started = time.monotonic()
        status, out, err = runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME, "1")
        self.assertEqual((status, json.loads(out)["bundleId"], err), (0, a11y.FIXTURE_NAME, ""))
        # The registry lookup gives the stopped application its name timeout
        # of two seconds, which libatspi may stretch to twice that.
        self.assertLessEqual(time.monotonic() - started, 4.0 + SLACK_S + 1.0)

        started = time.monotonic()
        self.watch, lines = startWatch(self.s)
        seen = waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S)
        self.assertIsNotNone(seen, "the watch printed nothing")
        self.assertLessEqual(seen - started, 4.0 + SLACK_S + 1.0)
        stamps = [t for t, _ in nextSpeakers(lines, 10)]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertGreaterEqual(len(stamps), 10)
        self.assertLessEqual(max(gaps), INTERVAL_MS / 1000 + SLACK_S, [round(g, 3) for g in gaps])
        a11y.command(app, "speak Bob is speaking")
        self.assertIsNotNone(waitForSpeaker(lines, {"id": "Bob", "speaker": "Bob"}, WAIT_S))
        self.assertIsNone(self.watch.poll())
        self.assertOnlyLogLines(lines)

    def test_a_stopped_target_is_running(self):
        app = a11y.startFixture(self.s)
        self.stop(app.pid)
        dump = subprocess.Popen([VOXTRAIL, "dump", a11y.FIXTURE_NAME, "1"], env=self.s.env, text=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.watch, lines = startWatch(self.s)
        time.sleep(3.0)
        self.assertIsNone(self.watch.poll())
        self.cont(app.pid)
        out, err = dump.communicate(timeout=WAIT_S)
        self.assertEqual((dump.returncode, err), (0, ""))
        self.assertEqual(json.loads(out)["bundleId"], a11y.FIXTURE_NAME)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S))

        # Stopped while watched, it stays the target; the lines resume.
        self.stop(app.pid)
        time.sleep(3.0)
        self.assertIsNone(self.watch.poll())
        self.cont(app.pid)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S))
        self.assertOnlyLogLines(lines)

    def test_the_registry_paused_and_restarted(self):
        app = a11y.startFixture(self.s)
        self.watch, lines = startWatch(self.s)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S))
        registry = a11y.registryProcess(self.s)
        self.stop(registry.pid)
        time.sleep(1.5)
        self.cont(registry.pid)
        a11y.restartRegistry(self.s)
        found = nextSpeakers(lines, 5)
        self.assertGreaterEqual(len(found), 5)
        self.assertTrue(all(sp is not None and FIXTURE_SPEAKERS[0] in sp for _, sp in found), found)
        status, out, _ = runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME, "0")
        self.assertNotEqual(status, 3, out)
        a11y.command(app, "speak Bob is speaking")
        self.assertIsNotNone(waitForSpeaker(lines, {"id": "Bob", "speaker": "Bob"}, WAIT_S))
        self.assertIsNone(self.watch.poll())
        self.assertOnlyLogLines(lines)

    def test_a_large_tree_view_keeps_to_the_budget(self):
        a11y.startFixture(self.s, tree=20000)
        status, out, err = runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME, "60", "5")
        self.assertEqual((status, err), (0, ""))
        dump = json.loads(out)
        self.assertTrue(dump["truncated"])
        self.assertEqual(sum(1 for w in dump["windows"] for _ in walk(w)), 5)

        # The first poll reads the rows the budget reaches; from then on the
        # watch keeps its interval, also after another client's dump has
        # read the tree view (asking the view for all of its rows made the
        # application build 20,000 objects, and stalled every later poll).
        self.watch, lines = startWatch(self.s)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], TREE_FIRST_LINE_S))
        self.assertEqual(runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME, "60", "5")[0], 0)
        times = []
        for _ in range(TREE_STEADY_LINES):
            entry = nextLine(lines, WAIT_S)
            self.assertIsNotNone(entry, "the watch stopped printing")
            times.append(json.loads(entry[2])["t"])
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), TREE_GAP_BOUND_MS, gaps)
        self.assertOnlyLogLines(lines)

    def test_a_first_poll_makes_the_application_send_no_event_for_each_row(self):
        # GTK 3 sets a "widget" and a "renderer" on each cell of a tree view
        # that a client first asks for, and its bridge sends every such
        # property change to the bus while a client listens for property
        # changes as a whole: two events for each row of the first poll.
        app = a11y.startFixture(self.s, tree=20000)
        monitor, log = startMonitor(self.s, "property-monitor.out", "type='signal',member='PropertyChange'")
        try:
            self.watch, lines = startWatch(self.s)
            self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], TREE_FIRST_LINE_S))
            # The application sends the change of a label's name after
            # everything it sent before, so once the monitor shows it, it
            # has shown every event of the first poll.
            marker = "Bob marks the end"
            a11y.command(app, f"speak {marker}")

            def marked():
                with open(log, errors="replace") as f:
                    return marker in f.read()

            self.assertTrue(a11y.waitUntil(marked, WAIT_S))
        finally:
            a11y.endProcess(monitor)
        with open(log, errors="replace") as f:
            changed = re.findall(r'member=PropertyChange\n\s+string "([^"]*)"', f.read())
        self.assertIn("accessible-name", changed)
        read = {"accessible-name", "accessible-description", "accessible-value", "accessible-role",
                "accessible-parent"}
        self.assertEqual(collections.Counter(p for p in changed if p not in read), collections.Counter())
        self.assertOnlyLogLines(lines)

    def test_a_target_killed_during_a_dump_leaves_absent_values(self):
        # The window ends itself when the dump reaches the trap in the middle
        # of its rows: what was read before stays, what was not is absent.
        app = a11y.startFixture(self.s, big=TRAP_BIG, trap=TRAP_ROW)
        status, out, err = runVoxtrail(self.s.env, "dump", a11y.FIXTURE_NAME)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(app.wait(a11y.COMMAND_TIMEOUT), TRAP_STATUS, "the dump never reached the trap")
        nodes = [n for w in json.loads(out)["windows"] for n in walk(w)]
        # The reads after the end failed: those elements have no frame.
        self.assertTrue(any("frame" not in n for n in nodes), "the dump was not cut off")
        self.assertTrue(any("frame" in n for n in nodes), "the dump was cut off before it began")
        self.assertIn("cell 0.0", [n.get("title") for n in nodes if "frame" in n])
        self.assertEqual([n for n in nodes if n.get("frame") == [-1, -1, -1, -1]], [])
        self.assertEqual([n for n in nodes if n.get("roleDesc") == ""], [])

    def test_churn_never_ends_the_watch(self):
        app = a11y.startFixture(self.s)
        self.watch, lines = startWatch(self.s)
        self.assertIsNotNone(waitForSpeaker(lines, FIXTURE_SPEAKERS[0], WAIT_S))
        a11y.command(app, "churn 50")
        found = nextSpeakers(lines, 20)
        self.assertGreaterEqual(len(found), 20)
        self.assertTrue(all(sp is not None and FIXTURE_SPEAKERS[0] in sp for _, sp in found))
        a11y.command(app, "churn 0")
        self.assertIsNone(self.watch.poll())
        self.assertOnlyLogLines(lines)


if __name__ == "__main__":
    unittest.main()
