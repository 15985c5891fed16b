"""voxtrail against an application that speaks AT-SPI2 itself and sends what
a buggy bridge or a hostile program can send (tests/fixture_rogue.py): names
that are no bus names, a list of children that holds an ancestor, a child
count in the millions, a request never answered. Each fault must cost only
the requests it asks for, never the process or its end."""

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


if __name__ == "__main__":
    unittest.main()
