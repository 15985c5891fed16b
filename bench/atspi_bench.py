#!/usr/bin/python3
"""voxtrail over AT-SPI2 against a pyatspi walk, side by side on one fixture.

For a meeting window of about 600 and of about 8000 elements, on a private
accessibility bus (tests/a11y_session.py), it measures:
  - the steady-state watch scan of voxtrail (its own statistics line, after
    the first fifty ticks have warmed up),
  - a pyatspi walk reading the same attributes (the second of two walks),
  - voxtrail dump and a pyatspi reading of the dump's attributes with frames,
  - for the smaller window, the processor time of `voxtrail watch` at 200 ms
    over 10 s and the extra processor time it costs the watched application.

Usage: bench/atspi_bench.py [path to voxtrail]   (default build/voxtrail/voxtrail)
"""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import a11y_session as a11y  # noqa: E402

SIZES = (600, 8000)
CPU_SECONDS = 10.0
STATS = re.compile(r"scan avg ([0-9.]+) ms, max ([0-9.]+) ms, (\d+) nodes/poll")

PYATSPI_WALK = """
import json, sys, time
sys.path.insert(0, {tests!r})
import a11y_session as a
frames = {frames}
times = []
for _ in range(2):
    t = time.perf_counter()
    tree = a.readDump({bundle!r}, 60, 50000, frames)
    times.append(time.perf_counter() - t)
def count(n):
    return 1 + sum(count(c) for c in n.get("children", []))
print(json.dumps({{"seconds": times[-1], "nodes": sum(count(w) for w in tree["windows"])}}))
"""


def pyatspiWalk(s, frames):
    code = PYATSPI_WALK.format(tests=os.path.join(HERE, "..", "tests"), frames=frames, bundle=a11y.FIXTURE_NAME)
    out = subprocess.run([sys.executable, "-c", code], env=s.env, capture_output=True, text=True, timeout=900)
    import json
    return json.loads(out.stdout)


def watchScan(s, voxtrail):
    """The average and longest scan of ticks 51 to 100 at a 50 ms interval."""
    out = open(os.path.join(s.root, "watch.out"), "w+")
    proc = subprocess.Popen([voxtrail, "watch", a11y.FIXTURE_NAME, "50"], env=s.env, stdin=subprocess.PIPE,
                            stdout=out, stderr=subprocess.PIPE, text=True)
    # Blocking reads: a select() on the pipe would miss lines already in the
    # reader's buffer. The watchdog ends a watch that stops writing.
    import threading
    watchdog = threading.Timer(300, lambda: a11y.endPid(proc.pid))
    watchdog.start()
    try:
        found = []
        while len(found) < 2:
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


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def cpuSeconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpuOver(pids, seconds):
    before = [cpuSeconds(p) for p in pids]
    time.sleep(seconds)
    return [(cpuSeconds(p) - b) / seconds for p, b in zip(pids, before)]


def main(argv):
    voxtrail = argv[1] if len(argv) > 1 else os.path.join(HERE, "..", "build", "voxtrail", "voxtrail")
    rows = []
    for size in SIZES:
        s = a11y.startSession()
        try:
            app = a11y.startFixture(s, big=size - 13)
            time.sleep(1.0)
            scanAvg, scanMax, nodes = watchScan(s, voxtrail)
            walk = pyatspiWalk(s, frames=False)
            dumpSeconds, _ = timed(lambda: subprocess.run([voxtrail, "dump", a11y.FIXTURE_NAME], env=s.env,
                                                          capture_output=True, timeout=900))
            dumpWalk = pyatspiWalk(s, frames=True)
            rows.append((size, nodes, scanAvg, scanMax, walk["seconds"] * 1000, walk["nodes"],
                         dumpSeconds * 1000, dumpWalk["seconds"] * 1000))
            if size == SIZES[0]:
                idle = cpuOver([app.pid], CPU_SECONDS)[0]
                watch = subprocess.Popen([voxtrail, "watch", a11y.FIXTURE_NAME, "200"], env=s.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                try:
                    time.sleep(2.0)
                    watchCpu, appCpu = cpuOver([watch.pid, app.pid], CPU_SECONDS)
                finally:
                    a11y.endProcess(watch)
                cpu = (idle, appCpu, watchCpu)
        finally:
            a11y.stopSession(s)

    print(f"{'elements':>8} {'tick ms':>8} {'tick max':>8} {'pyatspi walk ms':>15} {'speed-up':>8} "
          f"{'dump ms':>8} {'pyatspi dump ms':>15}")
    for size, nodes, avg, mx, walkMs, walkNodes, dumpMs, dumpWalkMs in rows:
        print(f"{nodes:>8} {avg:>8.2f} {mx:>8.2f} {walkMs:>15.1f} {walkMs / max(avg, 0.01):>7.0f}x "
              f"{dumpMs:>8.0f} {dumpWalkMs:>15.0f}   (pyatspi read {walkNodes} elements)")
    idle, appCpu, watchCpu = cpu
    print(f"watch at 200 ms on {rows[0][1]} elements over {CPU_SECONDS:g} s: voxtrail {watchCpu * 100:.2f} % "
          f"of a core; the application {appCpu * 100:.2f} % watched vs {idle * 100:.2f} % unwatched "
          f"(+{(appCpu - idle) * 100:.2f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
