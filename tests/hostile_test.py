"""voxtrail against an application that speaks AT-SPI2 itself and sends what
a buggy bridge or a hostile program can send (tests/fixture_rogue.py): names
that are no bus names, a list of children that holds an ancestor, a child
count in the millions, a request never answered, events that name no bus
name (sent to every connection), references to the registry among its
children, answers that come seconds late, a storm of events that contradict
its tree. Each fault must cost only the requests it asks for, never the
process or its end, nor a watch of another application."""

import json
import os
import signal
import queue
import subprocess
import sys
import threading
import time
import unittest

import a11y_session as a11y
import proc_support
import hostile_support as hs
import schema_check

VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
ROGUE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture_rogue.py")
NAME = "roguefixture"
# Generous, for a busy machine: an answer that does not come within these is
# a fault, not a slow machine.
DUMP_TIMEOUT = 120
LINE_TIMEOUT = 60
END_TIMEOUT = 10


def startRogue(s, fault):
    rogue = subprocess.Popen([sys.executable, ROGUE, s.a11yAddress, fault], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=s.env, text=True)
    s.fixtures.append(rogue)
    if a11y.readLine(rogue.stdout, a11y.START_TIMEOUT) != "ready\n":
        raise RuntimeError("the rogue application did not start")
    if not a11y.waitUntil(lambda: rogue.pid in a11y.registeredPids(s), a11y.START_TIMEOUT):
        raise RuntimeError("the rogue application did not register")
    return rogue


def calls(rogue, method):
    rogue.stdin.write(f"count {method}\n")
    rogue.stdin.flush()
    return int(a11y.readLine(rogue.stdout, a11y.COMMAND_TIMEOUT))


def descendants(node):
    yield node
    for child in node.get("children", []):
        yield from descendants(child)


def titles(node):
    if "title" in node:
        yield node["title"]
    for child in node.get("children", []):
        yield from titles(child)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class HostileApplicationTest(unittest.TestCase):
    # fault, whether the dump and the watch reach the speaking label (None:
    # not looked at), and the
    # most calls of a method that the dump may make (the tree has five
    # elements; the huge list is asked for no more children than a poll can
    # read, twice: by the prefetch and by the read). Where the panel claims
    # millions of children, the rows the poll reads fill its budget before
    # the label after them.
    CASES = [
        ("badnames", True, True, {"GetExtents": 8}),
        ("cycle", True, True, {"GetExtents": 8}),
        ("hugecount", True, False, {"GetChildAtIndex": 2 * 8000 + 10}),
        # The panel's list never comes: the panel is left alone, not the
        # rest of its application.
        ("stall", True, True, {}),
        # Ten panels whose lists never come, before the label: they are
        # asked for together, and each is left alone after one wait.
        ("stallmany", True, True, {}),
        # A bulk cache of about 20 MB, a chain 100,000 deep below the agenda,
        # which this application takes many seconds to send: what a read
        # finds meanwhile is unknown, so only the ends are checked. The
        # search spends its budget on the chain, which comes first.
        ("bigcache", None, False, {}),
    ]

    def setUp(self):
        self.s = a11y.startSession()
        self.addCleanup(a11y.stopSession, self.s)

    def test_dump_and_watch_hold_out(self):
        for fault, reachable, watchFinds, most in self.CASES:
            with self.subTest(fault=fault):
                rogue = startRogue(self.s, fault)
                try:
                    result = subprocess.run([VOXTRAIL, "dump", NAME], env=self.s.env, capture_output=True,
                                            text=True, timeout=DUMP_TIMEOUT, stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    schema_check.voxtrailOutput(result.stdout)
                    dump = json.loads(result.stdout)
                    if reachable is not None:
                        self.assertEqual(reachable, "Mallory is speaking" in set(titles(dump["windows"][0])))
                    for method, limit in most.items():
                        self.assertLessEqual(calls(rogue, method), limit, method)

                    watch = subprocess.Popen([VOXTRAIL, "watch", NAME, "200"], env=self.s.env,
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, text=True)
                    try:
                        if watchFinds:
                            line = a11y.readLine(watch.stdout, LINE_TIMEOUT)
                            self.assertIsNotNone(line)
                            schema_check.voxtrailLine(line)
                            self.assertEqual([s["speaker"] for s in json.loads(line)["speakers"]], ["Mallory"])
                        elif fault != "bigcache":
                            # Some ticks have run into the fault. (The bulk
                            # cache keeps the application busy for seconds
                            # with every new client; the end is what counts.)
                            before = calls(rogue, "ChildCount")
                            self.assertTrue(a11y.waitUntil(lambda: calls(rogue, "ChildCount") > before + 5,
                                                           LINE_TIMEOUT))
                        watch.stdin.close()
                        self.assertEqual(watch.wait(END_TIMEOUT), 0)
                    finally:
                        a11y.endProcess(watch)
                finally:
                    self.s.fixtures.remove(rogue)
                    a11y.endProcess(rogue)
                    a11y.waitUntil(lambda: rogue.pid not in a11y.registeredPids(self.s), a11y.START_TIMEOUT)


    def test_a_window_claiming_two_billion_children_hides_no_window_after_it(self):
        # The first window holds more than a poll can read (its panel claims
        # 2,147,483,647 children, as a spreadsheet's table does, and 10,000
        # labels follow it); the speaker is in the window after it. Poll
        # after poll names the speaker, and none reads more than the budget.
        # The rogue answers the thousands of requests of a poll slowly, so
        # each line may take long on a busy machine.
        rogue = startRogue(self.s, "bigwindow")
        watch = subprocess.Popen([VOXTRAIL, "watch", NAME, "50"], env=self.s.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(a11y.endProcess, watch)
        logged = queue.Queue()
        threading.Thread(target=lambda: [logged.put(line) for line in watch.stderr], daemon=True).start()
        for _ in range(10):
            line = a11y.readLine(watch.stdout, 2 * LINE_TIMEOUT)
            self.assertIsNotNone(line, "no speakers line")
            self.assertEqual([s["speaker"] for s in schema_check.voxtrailLine(line)["speakers"]], ["Mallory"])
        stats = ""
        while "scan avg" not in stats:
            stats = logged.get(timeout=2 * LINE_TIMEOUT)
        schema_check.voxtrailLogLine(stats)
        nodes = int(stats.split(" nodes/poll")[0].rsplit(" ", 1)[1])
        self.assertLessEqual(nodes, 8000, stats)
        self.assertIn("budget hit: yes", stats)
        watch.stdin.close()
        self.assertEqual(watch.wait(END_TIMEOUT), 0)

    def test_a_frozen_application_holds_neither_the_watch_nor_its_end(self):
        rogue = startRogue(self.s, "none")
        watch = subprocess.Popen([VOXTRAIL, "watch", NAME, "200"], env=self.s.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(a11y.endProcess, watch)
        self.assertIsNotNone(a11y.readLine(watch.stdout, LINE_TIMEOUT))
        # From now on every request waits for an answer that never comes,
        # and the watch's ticks run into them.
        a11y.command(rogue, "freeze")
        watch.stdin.close()
        self.assertEqual(watch.wait(END_TIMEOUT), 0)
        a11y.command(rogue, "thaw")

    def test_a_dump_stops_asking_an_application_that_hung_while_it_was_read(self):
        # The panel lists 3,000 labels and the application stops (SIGSTOP)
        # before it answers anything about them. The dump asks nothing more
        # once a request has timed out for the whole application: it writes
        # what it read, and the panel says that children were left out.
        rogue = startRogue(self.s, "hang")
        self.addCleanup(os.kill, rogue.pid, signal.SIGCONT)
        result = subprocess.run([VOXTRAIL, "dump", NAME], env=self.s.env, capture_output=True, text=True,
                                timeout=DUMP_TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(proc_support.processState(rogue.pid), "T", "the application did not hang")
        self.assertEqual(result.returncode, 0, result.stderr)
        schema_check.voxtrailOutput(result.stdout)
        dump = json.loads(result.stdout)
        self.assertTrue(dump["truncated"])
        window = dump["windows"][0]
        self.assertEqual(window["title"], "Rogue window")
        # The window, the panel if it was read before the application
        # stopped, and the element whose read found it stopped: none of the
        # labels after that one, and a node that says it left them out.
        nodes = list(descendants(window))
        self.assertLessEqual(len(nodes), 3, result.stdout)
        self.assertTrue(any(n.get("truncated") for n in nodes), result.stdout)

    def test_each_tick_checks_the_permission_while_a_slow_poll_goes_on(self):
        # Reading the window takes minutes; once the poll has begun, the
        # accessibility switch goes off. A tick reads until its deadline and
        # leaves the rest of the poll to the next, which checks the switch
        # first: the watch ends as a withdrawn permission ends it.
        rogue = startRogue(self.s, "slow")
        watch = subprocess.Popen([VOXTRAIL, "watch", NAME, "200"], env=self.s.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(a11y.endProcess, watch)
        self.assertTrue(a11y.waitUntil(lambda: calls(rogue, "GetChildren") > 1, LINE_TIMEOUT))
        a11y.setEnabled(self.s, False)
        self.assertEqual(a11y.readLine(watch.stdout, LINE_TIMEOUT), '{"error":"not-trusted"}\n')
        self.assertEqual(watch.wait(END_TIMEOUT), 2)

    def test_a_bystander_that_misbehaves_costs_the_ordinary_window_nothing(self):
        # Registered before the ordinary window, so that every lookup meets
        # it first.
        for fault in ("mute", "flood", "ghosts", "stall"):
            with self.subTest(fault=fault):
                rogue = startRogue(self.s, fault)
                app = a11y.startFixture(self.s)
                try:
                    result = subprocess.run([VOXTRAIL, "dump", a11y.FIXTURE_NAME], env=self.s.env,
                                            capture_output=True, text=True, timeout=DUMP_TIMEOUT,
                                            stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("Alice is speaking", set(titles(json.loads(result.stdout)["windows"][0])))
                    watch = subprocess.Popen([VOXTRAIL, "watch", a11y.FIXTURE_NAME, "200"], env=self.s.env,
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, text=True)
                    try:
                        # The speaker is named at poll after poll.
                        for _ in range(10):
                            line = a11y.readLine(watch.stdout, LINE_TIMEOUT)
                            self.assertIsNotNone(line)
                            self.assertIn("Alice", [s["speaker"] for s in json.loads(line)["speakers"]])
                        watch.stdin.close()
                        self.assertEqual(watch.wait(END_TIMEOUT), 0)
                    finally:
                        a11y.endProcess(watch)
                finally:
                    for proc in (app, rogue):
                        self.s.fixtures.remove(proc)
                        a11y.endProcess(proc)
                    a11y.waitUntil(lambda: not set(a11y.registeredPids(self.s)) & {app.pid, rogue.pid},
                                   a11y.START_TIMEOUT)


# The first window's speaker is named within 2 s of a watch's start on a
# quiet machine; this deadline leaves room for a busy one and still fails a
# watch whose first poll is held by the rest of the application for more
# than 8 s.
NAMED_S = 6.0
# The longest time between two lines of a watch at 200 ms that names a
# speaker at every poll, with room for a busy machine.
GAP_S = 3.0
# The bus names of the rogue's "event" command.
BUS_NAMES = {"empty": "", "invalid": "not a bus name!"}


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class WhatAnApplicationCanSendTest(unittest.TestCase):
    """Faults that an application on the bus can send and that end, stall
    or blind every client that trusts it, each as a fault of the rogue
    application with what must still hold."""

    def setUp(self):
        self.s = a11y.startSession()
        self.addCleanup(a11y.stopSession, self.s)

    def assertEndsAtOnce(self, w, what):
        status, seconds = hs.endWatch(w)
        self.assertEqual(status, 0, f"{what}: {hs.describe(status)}\n{w.err[-2000:].decode('utf-8', 'replace')}")
        self.assertLess(seconds, hs.END_S, what)
        for _, line in w.lines:
            schema_check.voxtrailLine(line)

    def test_an_event_that_names_no_bus_name_ends_no_watch(self):
        rogue = hs.startPeer(self.s, ROGUE, ["badevent"], NAME)
        app = a11y.startFixture(self.s)
        for kind in ("children", "parent", "descendant"):
            for name in ("empty", "invalid"):
                with self.subTest(event=kind, busName=BUS_NAMES[name]):
                    watches = [(hs.startWatch(self.s, NAME), "Mallory"),
                               (hs.startWatch(self.s, a11y.FIXTURE_NAME), "Alice")]
                    try:
                        for w, speaker in watches:
                            self.assertIsNotNone(hs.firstLineWith(w, lambda line: speaker in hs.speakers(line),
                                                                  LINE_TIMEOUT), speaker)
                        self.assertEqual(hs.ask(rogue, f"event {kind} {name}"), "ok")
                        # Polls after the event: it has reached both watches.
                        for w, speaker in watches:
                            seen = len(w.lines)
                            self.assertTrue(hs.waitLines(w, seen + 5), f"the watch of {speaker}'s window, "
                                                                        f"{hs.describe(w.proc.poll())}")
                            self.assertIn(speaker, hs.speakers(w.lines[-1][1]))
                        for w, speaker in watches:
                            self.assertEndsAtOnce(w, f"the watch of {speaker}'s window")
                    finally:
                        for w, _ in watches:
                            hs.stopWatch(w)
        self.assertIsNone(app.poll())

    # fault; the dump's arguments, how long it may take and how many windows
    # it lists at least (the first with the speaker); how soon the watch
    # names the speaker. The meeting window runs beside it: nothing of it
    # may show in what is read of the rogue.
    LYING_AND_LAGGING = [
        # The panel lists the registry, the bus daemon and names that are no
        # bus names among its children, and only it is not in the bulk cache:
        # the registry's children are the applications of the desktop, the
        # meeting window among them, none of them the rogue's.
        ("refnames", [], DUMP_TIMEOUT, 1, LINE_TIMEOUT),
        # A second window's panel claims 2,000,000 children and lists
        # 200,000: the first window is not kept waiting for them.
        ("millions", [40, 20000], 10.0, 2, NAMED_S),
        # Nothing about the second window, its bulk cache, extents and its
        # own name never answered, some texts after 3 s: what answers at
        # once is read at once.
        ("laggard", [], DUMP_TIMEOUT, 1, NAMED_S),
    ]

    def test_an_application_that_lies_or_lags_still_shows_its_first_window(self):
        app = a11y.startFixture(self.s)
        for fault, dumpArgs, dumpSeconds, windows, namedSeconds in self.LYING_AND_LAGGING:
            with self.subTest(fault=fault):
                rogue = hs.startPeer(self.s, ROGUE, [fault], NAME)
                try:
                    dump = hs.runDump(self.s, NAME, dumpArgs, dumpSeconds)
                    self.assertEqual(dump.status, 0, f"dump: {hs.describe(dump.status)} after "
                                                     f"{dump.seconds:.1f} s\n{dump.err[-2000:]}")
                    schema_check.voxtrailOutput(dump.out)
                    tree = json.loads(dump.out)
                    self.assertGreaterEqual(len(tree["windows"]), windows)
                    self.assertIn("Mallory is speaking", set(titles(tree["windows"][0])))
                    self.assertNotIn("Alice is speaking", {t for w in tree["windows"] for t in titles(w)})
                    if dumpArgs:
                        written = [hs.shape(window) for window in tree["windows"]]
                        self.assertLessEqual(sum(n for n, _ in written), dumpArgs[1] + len(written))
                        self.assertLessEqual(max(d for _, d in written), dumpArgs[0])

                    w = hs.startWatch(self.s, NAME)
                    try:
                        named = hs.firstLineWith(w, lambda line: "Mallory" in hs.speakers(line), namedSeconds)
                        self.assertIsNotNone(named, f"the watch, {hs.describe(w.proc.poll())}, named nobody in "
                                                    f"{namedSeconds:g} s")
                        self.assertTrue(hs.waitLines(w, 5))
                        for _, line in w.lines:
                            self.assertEqual(["Mallory"], hs.speakers(line))
                        self.assertEndsAtOnce(w, "the watch")
                    finally:
                        hs.stopWatch(w)
                finally:
                    hs.stopPeer(self.s, rogue)
        self.assertIsNone(app.poll())

    def test_a_storm_of_events_that_contradict_the_tree_costs_no_poll(self):
        # Names changed to what they are and "defunct" said of elements
        # that their parents still list and that still answer, 10,000 a
        # second: hints of where to look, not proof that anything went.
        rogue = hs.startPeer(self.s, ROGUE, ["storm"], NAME)
        w = hs.startWatch(self.s, NAME)
        try:
            self.assertIsNotNone(hs.firstLineWith(w, lambda line: "Mallory" in hs.speakers(line), LINE_TIMEOUT))
            # The watch goes on through 60,000 events, six seconds of the
            # storm on a quiet machine, writing a line at every poll.
            sent = int(hs.ask(rogue, "count events"))
            self.assertTrue(a11y.waitUntil(lambda: int(hs.ask(rogue, "count events")) >= sent + 60000,
                                           LINE_TIMEOUT, step=0.1))
            times = [at for at, _ in w.lines] + [time.monotonic()]
            self.assertLess(max(b - a for a, b in zip(times, times[1:])), GAP_S,
                            f"the longest time without a line; {len(w.lines)} lines, {hs.describe(w.proc.poll())}")
            for _, line in w.lines:
                self.assertEqual(["Mallory"], hs.speakers(line))
            self.assertEndsAtOnce(w, "the watch")
            self.assertNotIn(b"g_hash_table_iter_next", w.err)
            self.assertNotIn(b"-CRITICAL **", w.err)
        finally:
            hs.stopWatch(w)

if __name__ == "__main__":
    unittest.main()
