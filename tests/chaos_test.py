"""voxtrail against an application that answers every call at random and
sends random events (tests/fixture_chaos.py), beside the GTK meeting window:
for each seed, a dump and a watch of the chaos application and a watch of
the meeting window at the same time. Whatever the chaos sends, no process
ends by a signal, the dump keeps to its bounds and ends in seconds, both
watches end with status 0 within a second of their standard input closing,
the chaos watch's memory stays bounded, and the meeting window's watch names
its speakers at every poll.

VOXTRAIL_CHAOS_SEEDS (default 4) sets how many seeds are run, from
VOXTRAIL_CHAOS_FIRST_SEED (default 1). One seed again, by hand:
fixture_chaos.py <accessibility bus address> <seed>, in a session of
a11y_session.py."""

import json
import os
import unittest

import a11y_session as a11y
import hostile_support as hs
import schema_check

CHAOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture_chaos.py")
NAME = "chaosfixture"
SEEDS = int(os.environ.get("VOXTRAIL_CHAOS_SEEDS", "4"))
FIRST_SEED = int(os.environ.get("VOXTRAIL_CHAOS_FIRST_SEED", "1"))
DEPTH, NODES = 8, 400
# The dump of a tree of at most a hundred elements: answers that never come
# or come seconds late are given up, not waited for in turn.
DUMP_S = 20.0
# How many polls of the meeting window's watch each seed runs for, and the
# longest time between two of its lines: a poll every 200 ms, and room for
# a busy machine, but not for a tick held by the chaos beside it.
POLLS = 10
GAP_S = 3.0
# The chaos watch's resident memory at the end. A watch of a small window
# takes about 10 MB; the largest answer the chaos sends is a few MB (a text
# of 2 MB, a list of 50,000 references, a bulk cache of 2,000 extra items),
# and a few of them held at once stay far below this. A watch that keeps
# what it is sent, or whose queue of events grows without end, passes it.
RESIDENT_MB = 200
SPEAKERS = {"Alice", "Carol"}


@unittest.skipUnless(hs.VOXTRAIL, "VOXTRAIL_BIN is not set")
class ChaosTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s, cls.app = a11y.startSessionWithFixture()

    @classmethod
    def tearDownClass(cls):
        a11y.stopSession(cls.s)

    def test_no_seed_ends_stalls_or_blinds_voxtrail(self):
        for seed in range(FIRST_SEED, FIRST_SEED + SEEDS):
            with self.subTest(seed=seed):
                self.runSeed(seed)

    def runSeed(self, seed):
        s = self.s
        chaos = hs.startPeer(s, CHAOS, [seed], NAME)
        watches = []
        try:
            # Both watches meet the chaos application at their start: the
            # meeting window's as a bystander on the same bus.
            ordinary = hs.startWatch(s, a11y.FIXTURE_NAME)
            watches.append(ordinary)
            target = hs.startWatch(s, NAME)
            watches.append(target)
            dump = hs.runDump(s, NAME, [DEPTH, NODES], DUMP_S)
            wrote = hs.waitLines(ordinary, POLLS)
            self.assertTrue(wrote, f"the meeting window's watch, {hs.describe(ordinary.proc.poll())}, "
                                   f"wrote {len(ordinary.lines)} lines")
            resident = hs.residentMb(target.proc.pid)
            targetStatus, targetEnd = hs.endWatch(target)
            ordinaryStatus, ordinaryEnd = hs.endWatch(ordinary)

            self.assertEqual(dump.status, 0, f"dump: {hs.describe(dump.status)} after {dump.seconds:.1f} s\n"
                                             f"{dump.err[-2000:]}")
            schema_check.voxtrailOutput(dump.out)
            tree = json.loads(dump.out)
            written = [hs.shape(window) for window in tree["windows"]]
            # Every window is written whatever the budget; below them, one
            # element per unit of it.
            self.assertLessEqual(sum(n for n, _ in written), NODES + len(written))
            self.assertLessEqual(max((d for _, d in written), default=0), DEPTH)

            for which, status, seconds, w in (("chaos", targetStatus, targetEnd, target),
                                              ("meeting window", ordinaryStatus, ordinaryEnd, ordinary)):
                self.assertEqual(status, 0, f"the {which} watch: {hs.describe(status)}\n"
                                            f"{w.err[-2000:].decode('utf-8', 'replace')}")
                self.assertLess(seconds, hs.END_S, f"the {which} watch")
                self.assertNotIn(b"-CRITICAL **", w.err, f"the {which} watch")
                for _, line in w.lines:
                    schema_check.voxtrailLine(line)
            self.assertIsNotNone(resident)
            self.assertLess(resident, RESIDENT_MB)

            times = [at for at, _ in ordinary.lines]
            for at, line in ordinary.lines:
                self.assertEqual(SPEAKERS, SPEAKERS & set(hs.speakers(line)), line)
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertLess(max(gaps), GAP_S, "the longest time between two lines of the meeting window's watch")
            self.assertIsNone(chaos.poll(), "the chaos application itself ended")
            self.assertIsNone(self.app.poll(), "the meeting window ended")
        finally:
            for w in watches:
                hs.stopWatch(w)
            hs.stopPeer(s, chaos)


if __name__ == "__main__":
    unittest.main()
