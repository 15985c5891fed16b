"""voxtrail on Linux, end to end, on the meeting window of each toolkit other
than the plain GTK 3 one (which atspi_test.py covers): GTK 3 with a title bar
of its own, GTK 4, Qt 5 and a Chromium page, all in one private session, as
on a desktop where several applications are registered at once; then GTK 3,
GTK 4 and Qt 5 again on a headless Wayland compositor, where every GTK 3
window draws its own title bar."""

import json
import os
import re
import subprocess
import time
import unittest

import a11y_session as a11y
import atspi_test
import toolkit_fixtures as tf

VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
KITS = [tf.TOOLKITS[name] for name in ("gtk3-titlebar", "gtk4", "qt", "chromium")]
WAYLAND_KITS = [tf.TOOLKITS[name] for name in ("gtk3", "gtk4", "qt")]
BOB = {"id": "Bob", "speaker": "Bob"}
# Chromium names the elements by their DOM ids.
BOB_IDS = {"chromium": "bob-label"}
ADDED_IDS = {"chromium": "tile-added"}
# Every toolkit announces a changed label by an event, so the change is due at
# the next tick; the bound leaves room for a tick that has just begun, and for
# a loaded machine.
CHANGE_BOUND_S = 2 * atspi_test.INTERVAL_MS / 1000 + 2 * atspi_test.SLACK_S
# GTK 4 announces no child added to a window already shown, so an added or
# removed element is due within a second, with the same room as above.
ADDED_BOUND_S = 1.0 + 2 * atspi_test.SLACK_S
# Deadlines for what is due at once; they only matter when a test is about
# to fail, and leave room for a machine that is busy with other work.
FIRST_LINE_TIMEOUT_S = atspi_test.WAIT_S
# The pause before a reading that met a changing tree is taken again.
DUMP_PAUSE_S = 1.0
# The elements of the page loaded anew after its cache was read.
EARLY_READ_ELEMENTS = 3000
# A page of the size of a large meeting, which the browser takes a few hundred
# milliseconds to build.
FIRST_READER_ELEMENTS = 10000
# The D-Bus errors by which an application says that it has no accessible id
# property at all (Qt 5 says UnknownInterface). After this many such answers
# from one application, voxtrail asks it no more.
ID_UNSUPPORTED = ("org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownProperty",
                  "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.InvalidArgs")
ID_REFUSALS_BEFORE_NONE = 3
ID_WATCH_LINES = 10
MONITOR_START_TIMEOUT_S = atspi_test.WAIT_S
QUIT_TIMEOUT_S = atspi_test.WAIT_S
CALL = re.compile(r"^method call .* sender=(\S+) -> destination=(\S+) serial=(\d+) .*member=Get$")
ERROR = re.compile(r"^error .* destination=(\S+) error_name=(\S+) reply_serial=(\d+)$")


def idRefusals(log):
    """From a dbus-monitor log: per application (its bus name), how many of
    its answers to an accessible id request said it has no such property."""
    with open(log) as f:
        text = f.read()
    idCalls = {}
    refusals = {}
    # Each message is a header line followed by its indented arguments.
    for message in re.split(r"\n(?=\S)", text):
        header, _, body = message.partition("\n")
        if (m := CALL.match(header)) and '"AccessibleId"' in body:
            idCalls[(m[1], m[3])] = m[2]
        elif (m := ERROR.match(header)) and (m[1], m[3]) in idCalls and m[2] in ID_UNSUPPORTED:
            app = idCalls[(m[1], m[3])]
            refusals[app] = refusals.get(app, 0) + 1
    return refusals


def bobOf(kit):
    return dict(BOB, id=BOB_IDS.get(kit.name, BOB["id"]))


def withSpeaker(kit, speaker):
    return sorted(kit.speakers + [speaker], key=lambda sp: sp["speaker"])


def linesUntil(lines, wanted, timeout):
    """The first watch line whose speakers are `wanted`, with its arrival, or
    None when none came within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        entry = atspi_test.nextLine(lines, left)
        if entry is None or entry[2] is None:
            return None
        if atspi_test.speakersOf(entry[2]) == wanted:
            return entry
    return None


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class ToolkitsTest(unittest.TestCase):
    kits = KITS
    wayland = False

    @classmethod
    def setUpClass(cls):
        cls.s = a11y.startSession(wayland=cls.wayland)
        try:
            cls.apps = {kit.name: tf.startToolkitFixture(cls.s, kit) for kit in cls.kits}
        except BaseException:
            a11y.stopSession(cls.s)
            raise

    @classmethod
    def tearDownClass(cls):
        # The browser's own processes (renderer, zygote, GPU) are there too.
        pids = a11y.sessionPids(cls.s) + [p for app in cls.apps.values() for p in a11y.descendantsOf(app.pid)]
        a11y.stopSession(cls.s)
        assert all(a11y.isGone(p) for p in pids), "a process of the session outlived it"

    def test_each_toolkit_registers_under_its_own_name(self):
        for kit in self.kits:
            with self.subTest(toolkit=kit.name):
                status, out, err = atspi_test.runVoxtrail(self.s.env, "dump", kit.bundleId, "0")
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(json.loads(out)["windows"], out)

    def windowTitles(self, name):
        status, out, err = atspi_test.runVoxtrail(self.s.env, "dump", name, "0")
        self.assertEqual((status, err), (0, ""), name)
        return [w.get("title") for w in json.loads(out)["windows"]]

    def test_list_names_each_application_by_what_watch_takes(self):
        status, out, err = atspi_test.runVoxtrail(self.s.env, "list")
        self.assertEqual((status, err), (0, ""))
        listed = [json.loads(line) for line in out.splitlines()]
        for kit in self.kits:
            with self.subTest(toolkit=kit.name):
                app = self.apps[kit.name]
                lines = [line for line in listed if line.get("pid") == app.registeredPid]
                self.assertEqual(len(lines), 1, out)
                line = lines[0]
                self.assertIn(kit.bundleId, line.values())
                if kit.name == "chromium":
                    # The browser's own executable, and the entry whose
                    # Exec= starts it.
                    self.assertEqual((line.get("executable"), line.get("bundleId")), ("chromium", "chromium"))
                else:
                    # The other windows run in Python, whose file name names
                    # no one application.
                    self.assertNotIn("executable", line)
                # Each name listed finds the same application.
                titles = self.windowTitles(kit.bundleId)
                self.assertTrue(titles)
                for key in ("name", "executable", "bundleId"):
                    if key in line:
                        self.assertEqual(self.windowTitles(line[key]), titles, key)

    def watchSteps(self, kit, steps, bound):
        """Runs a watch on the toolkit's window, then each (command, speakers)
        step: the speakers must be printed within `bound` seconds after the
        command."""
        watch, lines = atspi_test.startWatch(self.s, kit.bundleId)
        try:
            first = atspi_test.nextLine(lines, FIRST_LINE_TIMEOUT_S)
            self.assertIsNotNone(first, "no speakers line")
            self.assertEqual(atspi_test.speakersOf(first[2]), kit.speakers)
            for line, wanted in steps:
                a11y.command(self.apps[kit.name], line)
                changed = time.monotonic()
                entry = linesUntil(lines, wanted, atspi_test.WAIT_S)
                self.assertIsNotNone(entry, f"never printed after {line!r}: {wanted}")
                self.assertLessEqual(entry[0] - changed, bound, line)
            self.assertIsNone(watch.poll())
            self.assertIsNone(atspi_test.nextLine(lines, 0, stream="err"))
        finally:
            a11y.endProcess(watch)

    def test_a_label_change_both_ways_is_printed_at_the_next_tick(self):
        for kit in self.kits:
            with self.subTest(toolkit=kit.name):
                self.watchSteps(kit, [("speak Bob is speaking", withSpeaker(kit, bobOf(kit))),
                                      ("speak Bob", kit.speakers)], CHANGE_BOUND_S)

    def test_a_tile_added_and_removed_is_printed_within_a_second(self):
        for kit in self.kits:
            with self.subTest(toolkit=kit.name):
                dave = {"id": ADDED_IDS.get(kit.name, "Dave"), "speaker": "Dave"}
                self.watchSteps(kit, [("add Dave is speaking", withSpeaker(kit, dave)),
                                      ("remove", kit.speakers)], ADDED_BOUND_S)

    def test_the_text_of_a_plain_web_element_is_keyed_by_its_name(self):
        # The span's text is an element of its own without the span's DOM id,
        # and no other element's keys are taken: the name stands in.
        for kit in self.kits:
            if kit.name != "chromium":
                continue
            with self.subTest(toolkit=kit.name):
                erin = {"id": "Erin", "speaker": "Erin"}
                self.watchSteps(kit, [("addtext Erin is speaking", withSpeaker(kit, erin)),
                                      ("remove", kit.speakers)], ADDED_BOUND_S)

    def test_an_application_without_accessible_ids_is_asked_a_few_times_only(self):
        log = os.path.join(self.s.root, "ids-monitor.out")
        with open(log, "w") as out:
            monitor = subprocess.Popen(["dbus-monitor", "--address", self.s.a11yAddress], stdout=out,
                                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=self.s.env)
            try:
                # dbus-monitor writes a line of its own once it listens.
                self.assertTrue(a11y.waitUntil(lambda: os.path.getsize(log) > 0, MONITOR_START_TIMEOUT_S))
                for kit in self.kits:
                    watch, lines = atspi_test.startWatch(self.s, kit.bundleId)
                    try:
                        for _ in range(ID_WATCH_LINES):
                            entry = atspi_test.nextLine(lines, FIRST_LINE_TIMEOUT_S)
                            self.assertIsNotNone(entry, kit.name)
                            self.assertEqual(atspi_test.speakersOf(entry[2]), kit.speakers, kit.name)
                    finally:
                        a11y.endProcess(watch)
            finally:
                a11y.endProcess(monitor)
        refusals = idRefusals(log)
        # Qt 5 has no accessible ids, so some application must have said so.
        self.assertTrue(refusals, "no application answered that it has no accessible ids")
        for app, count in refusals.items():
            self.assertLessEqual(count, ID_REFUSALS_BEFORE_NONE, app)

    def test_dump_equals_an_independent_pyatspi_reading(self):
        cases = [(None, None), (2, 50000), (60, 7)]  # maxDepth, maxNodes
        for kit in self.kits:
            for depth, nodes in cases:
                with self.subTest(toolkit=kit.name, depth=depth, nodes=nodes):
                    args = [str(depth), str(nodes)] if depth is not None else []
                    # A browser finishes its own window (bars, buttons) a while
                    # after the page has loaded; a reading that met such a
                    # change halfway is taken again once the tree holds still.
                    # On a busy machine that may take a while.
                    deadline = time.monotonic() + atspi_test.WAIT_S
                    while True:
                        status, out, err = atspi_test.runVoxtrail(self.s.env, "dump", kit.bundleId, *args)
                        self.assertEqual((status, err), (0, ""))
                        expected = a11y.pyatspiDump(self.s, kit.bundleId, *([depth, nodes] if depth else []))
                        if json.loads(out) == expected or time.monotonic() >= deadline:
                            break
                        time.sleep(DUMP_PAUSE_S)
                    self.assertEqual(json.loads(out), expected)


class WaylandToolkitsTest(ToolkitsTest):
    kits = WAYLAND_KITS
    wayland = True

    def test_a_window_that_quits_ends_the_watch_with_status_3(self):
        # Each toolkit's window in a session of its own, as the quit ends it.
        for kit in self.kits:
            with self.subTest(toolkit=kit.name):
                s = a11y.startSession(wayland=True)
                watch = None
                try:
                    app = tf.startToolkitFixture(s, kit)
                    watch, lines = atspi_test.startWatch(s, kit.bundleId)
                    first = atspi_test.nextLine(lines, FIRST_LINE_TIMEOUT_S)
                    self.assertIsNotNone(first, "no speakers line")
                    self.assertEqual(atspi_test.speakersOf(first[2]), kit.speakers)
                    app.stdin.write("quit\n")
                    app.stdin.flush()
                    self.assertEqual(watch.wait(QUIT_TIMEOUT_S), 3)
                finally:
                    if watch:
                        a11y.endProcess(watch)
                    a11y.stopSession(s)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class LongTemporaryFolderTest(unittest.TestCase):
    """The browser's window comes up, and leaves nothing behind, where the
    temporary folder and HOME have paths too long for a socket below
    them."""

    def test_browser_under_a_long_tmpdir(self):
        s = a11y.startSession()
        try:
            deep = os.path.join(s.root, "t" * 60, "u" * 40)
            home = os.path.join(s.root, "h" * 60, "home")
            os.makedirs(deep)
            os.makedirs(home)
            kit = tf.TOOLKITS["chromium"]
            app = tf.startToolkitFixture(s, kit, env=dict(s.env, TMPDIR=deep, HOME=home))
            a11y.quitFixture(s, app)
            self.assertEqual((os.listdir(deep), os.listdir(home)), ([], []))
        finally:
            a11y.stopSession(s)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class FirstReaderTest(unittest.TestCase):
    """A browser started plainly builds the tree of its page only once the
    first client asks for object attributes, and puts the built page in the
    place of an empty document a moment later, the longer the larger the
    page: the first dump of a browser that no client has read yet must still
    show the page."""

    def test_the_first_dump_of_a_browser_shows_its_page(self):
        kit = tf.TOOLKITS["chromium"]
        s = a11y.startSession()
        try:
            app = tf.startToolkitFixture(s, kit, big=FIRST_READER_ELEMENTS)
            status, out, err = atspi_test.runVoxtrail(s.env, "dump", kit.bundleId)
            self.assertEqual((status, err), (0, ""))
            for speaker in kit.speakers:
                self.assertIn(f'"{speaker["id"]}"', out, "the page is missing from the dump")
        finally:
            pids = a11y.sessionPids(s) + a11y.descendantsOf(app.pid)
            a11y.stopSession(s)
        self.assertTrue(all(a11y.isGone(p) for p in pids), "a process of the session outlived it")


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class EarlyReadTest(unittest.TestCase):
    """A browser whose bulk cache a client read before its page was loaded
    (here: loaded anew) keeps answering with a cache without the page, to
    every client: voxtrail then asks the browser for the page's elements
    itself (many at once), and must read them as an independent reading
    does."""

    @classmethod
    def setUpClass(cls):
        cls.kit = tf.TOOLKITS["chromium"]
        cls.s = a11y.startSession()
        try:
            cls.app = tf.startToolkitFixture(cls.s, cls.kit, big=EARLY_READ_ELEMENTS)
            a11y.readBulkCache(cls.s)
            a11y.command(cls.app, "reload")
        except BaseException:
            a11y.stopSession(cls.s)
            raise

    @classmethod
    def tearDownClass(cls):
        pids = a11y.sessionPids(cls.s) + a11y.descendantsOf(cls.app.pid)
        a11y.stopSession(cls.s)
        assert all(a11y.isGone(p) for p in pids), "a process of the session outlived it"

    def test_the_page_loaded_after_the_read_is_dumped_as_pyatspi_reads_it(self):
        deadline = time.monotonic() + atspi_test.WAIT_S
        while True:
            status, out, err = atspi_test.runVoxtrail(self.s.env, "dump", self.kit.bundleId)
            self.assertEqual((status, err), (0, ""))
            expected = a11y.pyatspiDump(self.s, self.kit.bundleId)
            if json.loads(out) == expected or time.monotonic() >= deadline:
                break
            time.sleep(DUMP_PAUSE_S)
        # Compared without assertEqual's diff, which takes minutes on a tree
        # of this size.
        self.assertTrue(json.loads(out) == expected, "the dump differs from an independent reading")
        self.assertGreater(len(out), EARLY_READ_ELEMENTS * 20, "the page's rows are missing")

    def test_a_watch_finds_the_speakers_and_their_change(self):
        watch, lines = atspi_test.startWatch(self.s, self.kit.bundleId)
        try:
            first = atspi_test.nextLine(lines, FIRST_LINE_TIMEOUT_S)
            self.assertIsNotNone(first, "no speakers line")
            self.assertEqual(atspi_test.speakersOf(first[2]), self.kit.speakers)
            bob = bobOf(self.kit)
            for line, wanted in [("speak Bob is speaking", withSpeaker(self.kit, bob)),
                                 ("speak Bob", self.kit.speakers)]:
                a11y.command(self.app, line)
                self.assertIsNotNone(linesUntil(lines, wanted, atspi_test.WAIT_S), line)
            self.assertIsNone(watch.poll())
        finally:
            a11y.endProcess(watch)


if __name__ == "__main__":
    unittest.main()
