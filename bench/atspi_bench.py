#!/usr/bin/python3
"""voxtrail over AT-SPI2 against a pyatspi walk, side by side, on the meeting
window of each toolkit (tests/toolkit_fixtures.py): GTK 3 with about 600 and
about 8000 elements, with a title bar of its own and with a tree view of
20,000 rows, GTK 4 with about 600, Qt 5 with about 300 and Chromium pages
with more than 2000 and about 10,000, each on a private accessibility bus of
its own (tests/a11y_session.py). For each it measures:
  - the steady-state watch scan of voxtrail (its own statistics line, after
    the first fifty ticks have warmed up),
  - voxtrail dump,
  - a pyatspi walk reading the same attributes (the second of two walks), and
    a pyatspi reading of the dump's attributes with frames,
  - the watch scan again, now that other clients have read the tree,
  - except for the tree view, on a fresh window, the processor time of
    `voxtrail watch` at 200 ms over 10 s, from its 150th tick on, and the
    extra processor time it costs
    the watched application (all of its processes: the browser's as well as
    the page's), and how long the watch took to find the speakers.

Usage: bench/atspi_bench.py [--watch] [path to voxtrail] [case ...]
  (default build/voxtrail/voxtrail; cases by name, such as gtk3-600 or qt,
  default all; --watch measures the watch alone, its steady tick and its
  processor time, without the dump and the pyatspi walks, for before and
  after runs of one change side by side)

       bench/atspi_bench.py --dump [path to voxtrail ...] [case ...]
  measures the dump alone, on one window per case for every binary given
  (default cases gtk3-8000 and chromium-10000): the best of three dumps of
  each binary, the requests each sends per element written (its sendmsg
  calls, counted by strace in a run of its own), a plain pyatspi reading of
  the dump's attributes with frames, and the same reading with libatspi's
  cache switched on (which libatspi does for a client that listens for
  events). With two binaries it also says whether their dumps are the same
  bytes.

       bench/atspi_bench.py --latency [--load N] [path to voxtrail ...] [case ...]
  measures what a host sees, on each window started as a user starts it
  (default cases gtk3-8000, qt-300, chromium-meeting, firefox-meeting and
  gtk3-treeview): a watch at 200 ms is started on the window (the time to
  its first line), then the speaking label moves to another participant 40
  times, 600 ms plus a random part of the interval apart, so that the changes
  fall on every phase of the poll; for each change, the time from the change
  to the first line that names the new speaker (p50, p95, max), changes never
  named before the next one (missed), and lines that name a speaker who has
  stopped after a line that did not, or more than 1 s after they stopped
  (stale); midway, a second watch is started and the time to its first line
  taken; the scan of the first watch's statistics lines; and on the GTK 3
  and Qt 5 windows, the longest of the delays to the line that names a
  speaking label packed without an event (at three quarters of GTK 3's
  window), and to the line that leaves it out once it is removed. --load N
  keeps N processes spinning beside it, as a machine busy with other work.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import a11y_session as a11y  # noqa: E402
import toolkit_fixtures as tf  # noqa: E402

CPU_SECONDS = 10.0
STATS = re.compile(r"scan avg ([0-9.]+) ms, max ([0-9.]+) ms, (\d+) nodes/poll")
# How many statistics lines to wait for: the first covers the warm-up.
STATS_LINES = 2
WATCH_TIMEOUT_S = 600
# The requests of a watch are counted over this many seconds, once the bus
# monitor has had time to start.
MONITOR_SECONDS = 4.0
MONITOR_SETTLE_S = 0.5


# A large meeting page: 1,000 participant tiles with two buttons each and a
# chat of 1,200 messages, about 10,000 elements.
MEETING_TILES = 1000
MEETING_CHAT = 1200


def case(toolkitName, size, big, cpu=True, name=None, args=(), early=False):
    """One window to measure: `big` extra elements give about `size` in all
    (the rest of the window, and for Chromium the browser's own bars);
    `args` go to the fixture as well. With `early`, a client reads the
    application's cache before its page is loaded anew."""
    kit = tf.TOOLKITS[toolkitName]
    if args:
        kit = types.SimpleNamespace(**dict(vars(kit), args=kit.args + list(args)))
    return types.SimpleNamespace(name=name or f"{toolkitName}-{size}", kit=kit, size=size, big=big, cpu=cpu,
                                 early=early)


CASES = [
    case("gtk3", 600, 587),
    case("gtk3", 8000, 7987),
    # A title bar of the window's own (a Gtk.HeaderBar), and a tree view of
    # 20,000 rows beside the speakers, of which a poll reads what its budget
    # reaches.
    case("gtk3-titlebar", 600, 587),
    case("gtk3", 8000, 0, cpu=False, name="gtk3-treeview", args=["--tree", "20000"]),
    case("gtk4", 600, 587),
    case("qt", 300, 283),
    case("chromium", 2000, 2000),
    # A meeting page of the size of a gallery of 25 to 49 tiles, a chat and
    # toolbars: more than a poll reads.
    case("chromium", 10000, 10000),
    # The same page, whose cache a client read before the page was loaded
    # (anew), as a watch started with the meeting does: the browser's cache
    # then lacks the page for good, and the page's elements are known only
    # from events and reads.
    case("chromium", 10000, 10000, name="chromium-10000-early", early=True),
    case("chromium", 10000, 0, cpu=False, name="chromium-meeting",
         args=["--tiles", str(MEETING_TILES), "--chat", str(MEETING_CHAT)]),
    case("chromium-flagged", 10000, 0, cpu=False, name="chromium-flagged-meeting",
         args=["--tiles", str(MEETING_TILES), "--chat", str(MEETING_CHAT)]),
    case("firefox", 10000, 0, cpu=False, name="firefox-meeting",
         args=["--tiles", str(MEETING_TILES), "--chat", str(MEETING_CHAT)]),
]
DUMP_CASES = ["gtk3-8000", "chromium-10000"]

# What a host sees: the meeting pages of the size of a large meeting, in each
# browser started plainly and in Chromium with its accessibility forced on,
# and the largest GTK 3 and Qt 5 windows above.
LATENCY_CASES = [
    "gtk3-8000", "qt-300", "chromium-meeting", "chromium-flagged-meeting", "firefox-meeting", "gtk3-treeview",
]
LATENCY_CHANGES = 40
LATENCY_GAP_S = 0.6
LATENCY_INTERVAL_MS = 200
# A change is named in time when a line names it within this; a line that
# names a speaker this long after they stopped is stale.
STALE_AFTER_S = 1.0
LATENCY_SETTLE_S = 5.0
# On the GTK 3 and Qt 5 windows, a label is then packed without an event and
# removed again, this many times: how soon a line shows it, and a line
# leaves it out again.
UNANNOUNCED_ROUNDS = 5
UNANNOUNCED_SPEAKER = "Dave"
FIRST_LINE_TIMEOUT_S = 120.0
DUMP_RUNS = 3

PYATSPI_WALK = """
import json, sys, time
sys.path.insert(0, {tests!r})
import a11y_session as a
frames = {frames}
if {cached}:
    # libatspi answers from its cache only for a client that listens for
    # events, which keep the cache current.
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi
    listener = Atspi.EventListener.new(lambda event: None)
    for kind in ("object:property-change", "object:children-changed", "object:state-changed"):
        listener.register(kind)
times = []
for _ in range(2):
    t = time.perf_counter()
    tree = a.readDump({bundle!r}, 60, 50000, frames)
    times.append(time.perf_counter() - t)
def count(n):
    return 1 + sum(count(c) for c in n.get("children", []))
print(json.dumps({{"seconds": times[-1], "nodes": sum(count(w) for w in tree["windows"])}}))
"""


def pyatspiWalk(s, bundleId, frames, cached=False):
    code = PYATSPI_WALK.format(tests=os.path.join(HERE, "..", "tests"), frames=frames, bundle=bundleId,
                               cached=cached)
    out = subprocess.run([sys.executable, "-c", code], env=s.env, capture_output=True, text=True, timeout=900)
    return json.loads(out.stdout)


def watchScan(s, voxtrail, bundleId):
    """The average and longest scan of ticks 51 to 100 at a 50 ms interval."""
    out = open(os.path.join(s.root, "watch.out"), "w+")
    proc = subprocess.Popen([voxtrail, "watch", bundleId, "50"], env=s.env, stdin=subprocess.PIPE, stdout=out,
                            stderr=subprocess.PIPE, text=True)
    # Blocking reads: a select() on the pipe would miss lines already in the
    # reader's buffer. The watchdog ends a watch that stops writing.
    watchdog = threading.Timer(WATCH_TIMEOUT_S, lambda: a11y.endPid(proc.pid))
    watchdog.start()
    try:
        found = []
        while len(found) < STATS_LINES:
            line = proc.stderr.readline()
            if not line:
                out.seek(0)
                raise RuntimeError(f"voxtrail watch ended ({proc.wait()}) without statistics: {out.read()[-300:]}")
            m = STATS.search(line)
            if m:
                found.append((float(m[1]), float(m[2]), int(m[3])))
        return found[-1]
    finally:
        watchdog.cancel()
        a11y.endProcess(proc)
        out.close()


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def cpuSeconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpuOver(groups, seconds):
    """The share of a core that each group of processes used over `seconds`."""
    before = [sum(cpuSeconds(p) for p in group) for group in groups]
    time.sleep(seconds)
    return [(sum(cpuSeconds(p) for p in group) - b) / seconds for group, b in zip(groups, before)]


def busRequests(s, seconds):
    """Requests sent over the accessibility bus in `seconds`, as
    (destination, member) pairs, and the wall-clock window they fell in."""
    log = os.path.join(s.root, "monitor.out")
    with open(log, "w") as out:
        monitor = subprocess.Popen(["dbus-monitor", "--address", s.a11yAddress, "--profile"], stdout=out,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=s.env)
        try:
            time.sleep(MONITOR_SETTLE_S)
            start = time.time()
            time.sleep(seconds)
            end = time.time()
            time.sleep(MONITOR_SETTLE_S)
        finally:
            a11y.endProcess(monitor)
    requests = []
    with open(log) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[0] == "mc" and start <= float(fields[1]) < end:
                requests.append((fields[4], fields[7]))
    return requests, start, end


def watchedCpu(s, voxtrail, c, app):
    """Processor time of the application unwatched and watched at 200 ms, and
    of the watch itself; then the requests that the watch sends the
    application per tick."""
    family = [app.registeredPid] + a11y.descendantsOf(app.registeredPid)
    idle = cpuOver([family], CPU_SECONDS)[0]
    # Each line the watch writes, with the time it arrived.
    written = []
    started = time.time()
    watch = subprocess.Popen([voxtrail, "watch", c.kit.bundleId, "200"], env=s.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    reader = threading.Thread(target=lambda: written.extend((time.time(), line) for line in watch.stdout),
                              daemon=True)
    reader.start()
    watchdog = threading.Timer(WATCH_TIMEOUT_S, lambda: a11y.endPid(watch.pid))
    watchdog.start()
    try:
        # The steady state: from the third statistics line on (150
        # ticks, 30 s), once the first reads of a large window are done,
        # what an early read left out of the cache has been asked for,
        # and a browser has settled: Chromium spends the first 20 s or
        # so after an assistive technology's first reads on work of its
        # own (a tenth to a quarter of a core for a page of 10,000
        # elements), and its added time from then on is what a watch
        # costs it for good.
        for _ in range(3):
            while not STATS.search(watch.stderr.readline() or "scan avg 0 ms, max 0 ms, 0 nodes/poll"):
                pass
        threading.Thread(target=lambda: watch.stderr.read(), daemon=True).start()
        watchCpu, appCpu = cpuOver([[watch.pid], family], CPU_SECONDS)
        requests, start, end = busRequests(s, MONITOR_SECONDS)
    finally:
        watchdog.cancel()
        a11y.endProcess(watch)
        reader.join(timeout=10)
    # Every tick finds the window's speakers, so each tick writes one line
    # stamped with its start; the first one's arrival says how long the
    # watch took to find them.
    stamps = [json.loads(line).get("t", 0) for _, line in list(written)]
    ticks = sum(1 for t in stamps if start * 1000 <= t < end * 1000)
    firstSpeakers = written[0][0] - started if written else float("nan")
    toApp = [r for r in requests if r[0] not in ("org.a11y.atspi.Registry", "org.freedesktop.DBus")]
    return types.SimpleNamespace(idle=idle, app=appCpu, watch=watchCpu, ticks=ticks, firstSpeakers=firstSpeakers,
                                 perTick=len(toApp) / max(ticks, 1),
                                 registryPerTick=(len(requests) - len(toApp)) / max(ticks, 1))


def withFixture(c, fn):
    """fn(session, app) on a fresh session with the case's window."""
    s = a11y.startSession()
    try:
        app = tf.startToolkitFixture(s, c.kit, big=c.big)
        if c.early:
            # The cache is read, then the page loaded anew: the cache then
            # lacks the new page, as when it is read while a page loads.
            a11y.readBulkCache(s)
            a11y.command(app, "reload")
        time.sleep(1.0)
        return fn(s, app)
    finally:
        a11y.stopSession(s)


def measureReads(s, voxtrail, c):
    scanAvg, scanMax, nodes = watchScan(s, voxtrail, c.kit.bundleId)
    dumpSeconds, _ = timed(lambda: subprocess.run([voxtrail, "dump", c.kit.bundleId], env=s.env,
                                                  capture_output=True, timeout=900))
    walk = pyatspiWalk(s, c.kit.bundleId, frames=False)
    dumpWalk = pyatspiWalk(s, c.kit.bundleId, frames=True)
    walkedAvg, walkedMax, _ = watchScan(s, voxtrail, c.kit.bundleId)
    return types.SimpleNamespace(case=c, nodes=nodes, scanAvg=scanAvg, scanMax=scanMax,
                                 walkMs=walk["seconds"] * 1000, walkNodes=walk["nodes"],
                                 dumpMs=dumpSeconds * 1000, dumpWalkMs=dumpWalk["seconds"] * 1000,
                                 walkedAvg=walkedAvg, walkedMax=walkedMax, cpu=None)


def measureWatch(s, voxtrail, c):
    scanAvg, scanMax, nodes = watchScan(s, voxtrail, c.kit.bundleId)
    return types.SimpleNamespace(case=c, nodes=nodes, scanAvg=scanAvg, scanMax=scanMax, cpu=None)


def measure(voxtrail, c, watchOnly=False):
    if watchOnly:
        row = withFixture(c, lambda s, app: measureWatch(s, voxtrail, c))
        if c.cpu:
            row.cpu = withFixture(c, lambda s, app: watchedCpu(s, voxtrail, c, app))
        return row
    # Every measurement of a watch that matters starts as the first reader
    # the application has had: GTK 4 answers the first client that reads its
    # tree without a complete cache, and every later client with one. The
    # watch scan is therefore taken again after the pyatspi walks, and the
    # processor time is taken on a window of its own.
    row = withFixture(c, lambda s, app: measureReads(s, voxtrail, c))
    if c.cpu:
        row.cpu = withFixture(c, lambda s, app: watchedCpu(s, voxtrail, c, app))
    return row


def report(rows):
    if rows and not hasattr(rows[0], "walkMs"):
        print(f"{'window':<15} {'elements':>8} {'tick ms':>8} {'tick max':>8}")
        for r in rows:
            print(f"{r.case.name:<15} {r.nodes:>8} {r.scanAvg:>8.2f} {r.scanMax:>8.2f}")
        reportCpu(rows)
        return
    print(f"{'window':<14} {'elements':>8} {'tick ms':>8} {'tick max':>8} {'pyatspi walk ms':>15} "
          f"{'speed-up':>8} {'dump ms':>8} {'pyatspi dump ms':>15} {'tick after walk':>15} {'max':>8}")
    for r in rows:
        print(f"{r.case.name:<14} {r.nodes:>8} {r.scanAvg:>8.2f} {r.scanMax:>8.2f} {r.walkMs:>15.1f} "
              f"{r.walkMs / max(r.scanAvg, 0.01):>7.1f}x {r.dumpMs:>8.0f} {r.dumpWalkMs:>15.0f} "
              f"{r.walkedAvg:>15.2f} {r.walkedMax:>8.2f}   (pyatspi read {r.walkNodes} elements)")
    reportCpu(rows)


def reportCpu(rows):
    print(f"\nwatch at 200 ms: processor time over {CPU_SECONDS:g} s in % of a core, then requests per tick "
          f"over {MONITOR_SECONDS:g} s:")
    print(f"{'window':<14} {'voxtrail':>8} {'app unwatched':>13} {'app watched':>11} {'added':>7} "
          f"{'ticks':>5} {'to the app':>10} {'to the bus':>10} {'first speakers s':>16}")
    for r in rows:
        if r.cpu:
            print(f"{r.case.name:<14} {r.cpu.watch * 100:>8.2f} {r.cpu.idle * 100:>13.2f} "
                  f"{r.cpu.app * 100:>11.2f} {(r.cpu.app - r.cpu.idle) * 100:>+7.2f} "
                  f"{r.cpu.ticks:>5} {r.cpu.perTick:>10.1f} {r.cpu.registryPerTick:>10.1f} "
                  f"{r.cpu.firstSpeakers:>16.1f}")


def dumpRequests(s, voxtrail, bundleId):
    """The messages one dump sends: libdbus writes each with one sendmsg."""
    log = os.path.join(s.root, "strace.out")
    subprocess.run(["strace", "-f", "-qq", "-c", "-e", "trace=sendmsg", "-o", log, voxtrail, "dump", bundleId],
                   env=s.env, capture_output=True, timeout=900)
    with open(log) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "sendmsg":
                return int(fields[3])
    return 0


def dumpNodes(text):
    def count(n):
        return 1 + sum(count(c) for c in n.get("children", []))
    return sum(count(w) for w in json.loads(text)["windows"])


# How long the window is given to build its whole tree before the dumps are
# timed: a browser started without its accessibility flag builds a page's
# tree only once a client first asks for object attributes, and a page of
# 10,000 elements takes it seconds, during which a dump reads the browser's
# own bars alone.
SETTLE_SECONDS = 60


def settle(s, voxtrail, bundleId):
    """Dumps until two dumps in a row read as many elements."""
    deadline = time.monotonic() + SETTLE_SECONDS
    last = None
    while time.monotonic() < deadline:
        out = subprocess.run([voxtrail, "dump", bundleId], env=s.env, capture_output=True, timeout=900)
        nodes = dumpNodes(out.stdout)
        if nodes == last:
            return
        last = nodes
        time.sleep(1)


def measureDumps(s, binaries, c):
    rows = []
    outputs = []
    settle(s, binaries[0], c.kit.bundleId)
    for voxtrail in binaries:
        best = None
        for _ in range(DUMP_RUNS):
            seconds, out = timed(lambda: subprocess.run([voxtrail, "dump", c.kit.bundleId], env=s.env,
                                                        capture_output=True, timeout=900))
            best = seconds if best is None else min(best, seconds)
        outputs.append(out.stdout)
        requests = dumpRequests(s, voxtrail, c.kit.bundleId)
        rows.append(types.SimpleNamespace(binary=voxtrail, seconds=best, nodes=dumpNodes(out.stdout),
                                          requests=requests))
    plain = pyatspiWalk(s, c.kit.bundleId, frames=True)
    cached = pyatspiWalk(s, c.kit.bundleId, frames=True, cached=True)
    print(f"{c.name}: pyatspi {plain['seconds'] * 1000:.0f} ms, with its cache {cached['seconds'] * 1000:.0f} ms "
          f"({plain['nodes']} elements)")
    for r in rows:
        print(f"  {r.binary}: dump {r.seconds * 1000:.0f} ms for {r.nodes} elements, "
              f"{plain['seconds'] / r.seconds:.2f}x pyatspi, {cached['seconds'] / r.seconds:.2f}x cached pyatspi, "
              f"{r.requests / max(r.nodes, 1):.2f} requests an element ({r.requests})", flush=True)
    if len(outputs) > 1:
        same = all(o == outputs[0] for o in outputs[1:])
        print(f"  dumps the same bytes: {same} ({len(outputs[0])} bytes)", flush=True)


def dumpMain(argv):
    binaries = [a for a in argv if os.sep in a] or [os.path.join(HERE, "..", "build", "voxtrail", "voxtrail")]
    names = [a for a in argv if os.sep not in a] or DUMP_CASES
    for c in [c for c in CASES if c.name in names]:
        withFixture(c, lambda s, app: measureDumps(s, binaries, c))
    return 0


def speakerNames(line):
    try:
        return {sp["speaker"] for sp in json.loads(line).get("speakers", [])}
    except ValueError:
        return set()


def startWatch(s, voxtrail, bundleId, lines, stats=None):
    """A watch at the host's interval; each line it writes is appended to
    `lines` with its arrival, each statistics line to `stats`."""
    watch = subprocess.Popen([voxtrail, "watch", bundleId, str(LATENCY_INTERVAL_MS)], env=s.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watch.started = time.time()
    threading.Thread(target=lambda: lines.extend((time.time(), line) for line in watch.stdout), daemon=True).start()
    threading.Thread(target=lambda: (stats if stats is not None else []).extend(
        m.groups() for m in map(STATS.search, watch.stderr) if m), daemon=True).start()
    return watch


def lineAfter(lines, since, test, timeout):
    """The delay from `since` to the first line after it that passes `test`."""
    found = lambda: next((t for t, line in list(lines) if t >= since and test(line)), None)  # noqa: E731
    a11y.waitUntil(lambda: found() is not None, timeout, step=0.01)
    t = found()
    return t - since if t is not None else float("nan")


def firstLineAfter(lines, since, timeout):
    return lineAfter(lines, since, lambda line: True, timeout)


def changeCommand(c, k):
    """The command that makes participant k the speaker, and the name a line
    then carries."""
    if c.kit.name in ("chromium", "chromium-flagged", "firefox"):
        return f"move {k}", f"Participant {k}"
    return f"speak Speaker {k} is speaking", f"Speaker {k}"


def latencyFigures(changes, lines):
    """changes: (time, name) in order; lines: (arrival, text)."""
    delays, missed, stale = [], 0, 0
    for i, (at, name) in enumerate(changes):
        until = changes[i + 1][0] if i + 1 < len(changes) else float("inf")
        named = [t for t, line in lines if at <= t < until + STALE_AFTER_S and name in speakerNames(line)]
        if not named or named[0] >= until:
            missed += 1
        else:
            delays.append(named[0] - at)
        # Lines after the speaker stopped: stale when late, or when an earlier
        # line already left them out.
        gone = False
        for t, line in lines:
            if t < until:
                continue
            if name in speakerNames(line):
                if gone or t >= until + STALE_AFTER_S:
                    stale += 1
            else:
                gone = True
    delays.sort()
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] * 1000 if delays else float("nan")  # noqa: E731
    return types.SimpleNamespace(p50=pick(0.5), p95=pick(0.95), max=pick(1.0), missed=missed, stale=stale,
                                 reported=len(delays))


def unannouncedDelays(app, lines, add):
    """Packs a speaking label that the toolkit does not announce (`add`: into
    the row at three quarters of GTK 3's window, or into Qt 5's stage), then
    removes it, UNANNOUNCED_ROUNDS times: the delays to the line that names
    it and to the line that no longer does."""
    delays = []
    for _ in range(UNANNOUNCED_ROUNDS):
        at = time.time()
        a11y.command(app, f"{add} {UNANNOUNCED_SPEAKER} is speaking")
        delays.append(lineAfter(lines, at, lambda line: UNANNOUNCED_SPEAKER in speakerNames(line), 10.0))
        at = time.time()
        a11y.command(app, "remove")
        delays.append(lineAfter(lines, at, lambda line: UNANNOUNCED_SPEAKER not in speakerNames(line), 10.0))
    return delays


def measureLatency(s, voxtrail, c, app):
    import random
    rng = random.Random(30)
    lines, stats = [], []
    watch = startWatch(s, voxtrail, c.kit.bundleId, lines, stats)
    first = firstLineAfter(lines, watch.started, FIRST_LINE_TIMEOUT_S)
    row = types.SimpleNamespace(case=c, binary=voxtrail, first=first, second=float("nan"), figures=None, scan="",
                                unannounced=float("nan"))
    try:
        if c.name == "gtk3-treeview":
            return row
        time.sleep(LATENCY_SETTLE_S)
        changes = []
        second = None
        for k in range(LATENCY_CHANGES):
            command, name = changeCommand(c, k)
            at = time.time()
            a11y.command(app, command)
            changes.append((at, name))
            if k == LATENCY_CHANGES // 2:
                secondLines = []
                second = startWatch(s, voxtrail, c.kit.bundleId, secondLines)
            time.sleep(LATENCY_GAP_S + rng.random() * LATENCY_INTERVAL_MS / 1000)
        row.second = firstLineAfter(secondLines, second.started, FIRST_LINE_TIMEOUT_S)
        a11y.endProcess(second)
        time.sleep(STALE_AFTER_S + 0.5)
        row.figures = latencyFigures(changes, [(t, line) for t, line in list(lines) if t >= changes[0][0]])
        row.scan = "; ".join(f"{avg}/{mx}" for avg, mx, _ in stats[1:])
        add = {"gtk3": "addat 0.75", "qt": "add"}.get(c.kit.name) if c.big else None
        if add:
            delays = unannouncedDelays(app, lines, add)
            print(f"unannounced add, remove: {[round(d * 1000) for d in delays]} ms", file=sys.stderr, flush=True)
            row.unannounced = max(delays) * 1000
        return row
    finally:
        a11y.endProcess(watch)


def latencyMain(argv):
    load = 0
    if argv[:1] == ["--load"]:
        load, argv = int(argv[1]), argv[2:]
    binaries = [a for a in argv if os.sep in a] or [os.path.join(HERE, "..", "build", "voxtrail", "voxtrail")]
    names = [a for a in argv if os.sep not in a] or LATENCY_CASES
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(load)]
    rows = []
    try:
        for c in [c for c in CASES if c.name in names]:
            for voxtrail in binaries:
                print(f"== {c.name} {voxtrail}", file=sys.stderr, flush=True)
                rows.append(withFixture(c, lambda s, app: measureLatency(s, voxtrail, c, app)))
    finally:
        for spinner in spinners:
            a11y.endProcess(spinner)
    print(f"watch at {LATENCY_INTERVAL_MS} ms, {LATENCY_CHANGES} changes, {load} processes spinning beside it:")
    print(f"{'window':<25} {'binary':<24} {'first line s':>12} {'second s':>8} {'reported':>8} {'missed':>6} "
          f"{'stale':>5} {'p50 ms':>7} {'p95 ms':>7} {'max ms':>7} {'unannounced max ms':>18}  "
          "scan avg/max ms per 50 ticks")
    for r in rows:
        f = r.figures or types.SimpleNamespace(p50=float("nan"), p95=float("nan"), max=float("nan"), missed="",
                                               stale="", reported="")
        print(f"{r.case.name:<25} {r.binary[-24:]:<24} {r.first:>12.2f} {r.second:>8.2f} {f.reported:>8} "
              f"{f.missed:>6} {f.stale:>5} {f.p50:>7.0f} {f.p95:>7.0f} {f.max:>7.0f} {r.unannounced:>18.0f}  {r.scan}")
    return 0


def main(argv):
    if argv[1:2] == ["--dump"]:
        return dumpMain(argv[2:])
    if argv[1:2] == ["--latency"]:
        return latencyMain(argv[2:])
    voxtrail = os.path.join(HERE, "..", "build", "voxtrail", "voxtrail")
    names = argv[1:]
    watchOnly = "--watch" in names
    names = [n for n in names if n != "--watch"]
    if names and os.sep in names[0]:
        voxtrail, names = names[0], names[1:]
    chosen = [c for c in CASES if not names or c.name in names or c.kit.name in names]
    if not chosen:
        print(__doc__, file=sys.stderr)
        return 64
    rows = []
    for c in chosen:
        print(f"== {c.name}", file=sys.stderr, flush=True)
        rows.append(measure(voxtrail, c, watchOnly))
    report(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
