#!/usr/bin/python3
"""Resident memory of `voxtrail watch` while the watched window churns.

On a private accessibility bus (tests/a11y_session.py), the GTK meeting window
rebuilds a box of labels every 20 ms (each round destroys the labels of the
last and packs new ones), while `voxtrail watch` reads it every 200 ms. The
resident memory of voxtrail is sampled every SAMPLE_SECONDS; the report shows
each sample, the growth after the first minute, and whether the watch kept
printing the meeting's speakers.

Usage: bench/atspi_memory.py [seconds (default 600)] [labels per round (default 100)]
                             [path to voxtrail (default build/voxtrail/voxtrail)]
"""

import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import a11y_session as a11y  # noqa: E402

SAMPLE_SECONDS = 30
INTERVAL_MS = 200


def residentKb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 600.0
    labels = int(argv[2]) if len(argv) > 2 else 100
    voxtrail = argv[3] if len(argv) > 3 else os.path.join(HERE, "..", "build", "voxtrail", "voxtrail")
    s = a11y.startSession()
    watch = None
    try:
        app = a11y.startFixture(s)
        watch = subprocess.Popen([voxtrail, "watch", a11y.FIXTURE_NAME, str(INTERVAL_MS)], env=s.env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        counts = {"lines": 0, "withAlice": 0, "err": []}

        def pumpOut():
            for line in watch.stdout:
                counts["lines"] += 1
                counts["withAlice"] += '"speaker":"Alice"' in line

        def pumpErr():
            for line in watch.stderr:
                counts["err"].append(line.rstrip("\n"))

        threading.Thread(target=pumpOut, daemon=True).start()
        threading.Thread(target=pumpErr, daemon=True).start()
        time.sleep(2.0)
        a11y.command(app, f"churn {labels}")
        start = time.monotonic()
        samples = []
        print(f"churning {labels} labels every 20 ms under a watch at {INTERVAL_MS} ms for {seconds:.0f} s")
        print("    s   RSS MB  lines")
        while True:
            elapsed = time.monotonic() - start
            if watch.poll() is not None:
                print(f"the watch ended with status {watch.returncode}")
                break
            rss = residentKb(watch.pid) / 1024
            samples.append((elapsed, rss))
            print(f"{elapsed:5.0f} {rss:8.1f} {counts['lines']:6d}", flush=True)
            if elapsed >= seconds:
                break
            time.sleep(min(SAMPLE_SECONDS, seconds - elapsed + 0.01))
        a11y.command(app, "churn 0")
        firstMinute = [rss for t, rss in samples if t <= 61] or [samples[0][1]]
        print(f"RSS after the first minute {max(firstMinute):.1f} MB, at the end {samples[-1][1]:.1f} MB, "
              f"growth {samples[-1][1] - max(firstMinute):+.1f} MB; "
              f"{counts['withAlice']} of {counts['lines']} lines had the meeting's speakers; "
              f"standard error lines: {len(counts['err'])} ({sum(not l.startswith('[voxtrail] ') for l in counts['err'])} "
              "without the prefix)")
        stats = [line for line in counts["err"] if "scan avg" in line]
        if stats:
            print("last statistics line:", stats[-1])
        return 0 if watch.poll() is None else 1
    finally:
        if watch:
            a11y.endProcess(watch)
        a11y.stopSession(s)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
