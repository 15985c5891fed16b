#!/usr/bin/env python3
"""How soon earsentry reports a recorder that starts or stops, against a
private PulseAudio server and a private PipeWire: the backend's change
notifications side by side with the one-second poll alone (the
earsentry_poll_only build, which leaves the notifications out). Prints the
median of ROUNDS trials of each.

    bench/pulse_latency.py [build-dir] [pulseaudio|pipewire]
                                            (default: build, both servers)

An experiment to read, not a test: it asserts nothing."""

import os
import random
import statistics
import subprocess
import sys
import threading
import time
import queue

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from pulse_support import SERVER_KINDS, AudioServer, end_process, parse_line  # noqa: E402

ROUNDS = 10


def watch_streams(server):
    """Times at which the server announces a recording stream's arrival or
    departure, as another client of the server hears it."""
    events = queue.Queue()
    proc = subprocess.Popen(["pactl", "subscribe"], env=server.env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)

    def read():
        for line in proc.stdout:
            if "source-output" in line and ("'new'" in line or "'remove'" in line):
                events.put(time.monotonic())

    threading.Thread(target=read, daemon=True).start()
    return proc, events


def measure(server, binary):
    subscriber, events = watch_streams(server)
    proc = subprocess.Popen([binary], env=server.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = queue.Queue()

    def read():
        for raw in proc.stdout:
            lines.put((time.monotonic(), parse_line(raw)))

    threading.Thread(target=read, daemon=True).start()
    lines.get(timeout=5)
    starts, stops, starts_server, stops_server = [], [], [], []
    rng = random.Random(7)
    try:
        for _ in range(ROUNDS):
            # A random pause puts each change at another point of the poll's
            # one-second cycle.
            time.sleep(rng.uniform(0.1, 1.1))
            began = time.monotonic()
            rec = server.parecord()
            at, line = lines.get(timeout=5)
            assert line["apps"] and line["apps"][0]["pid"] == rec.pid, line
            starts.append(at - began)
            starts_server.append(at - events.get(timeout=5))
            time.sleep(rng.uniform(0.1, 1.1))
            began = time.monotonic()
            server.end(rec)
            at, line = lines.get(timeout=5)
            assert line == {"active": False, "apps": []}, line
            stops.append(at - began)
            stops_server.append(at - events.get(timeout=5))
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            end_process(proc)
        proc.stdout.close()
        end_process(subscriber)
        subscriber.stdout.close()
    return [statistics.median(v) * 1000 for v in (starts, stops, starts_server, stops_server)]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    kinds = sys.argv[2:] or list(SERVER_KINDS)
    variants = [("notifications", os.path.join(build, "earsentry", "earsentry")),
                ("poll alone", os.path.join(build, "earsentry", "earsentry_poll_only"))]
    print("median of %d trials, in ms, to earsentry's line from the recorder's" % ROUNDS)
    print("process start or stop, and (in brackets) from the server's announcement")
    print("of its stream:")
    for kind in kinds:
        server = AudioServer(kind)
        try:
            server.start()
            print(kind)
            for label, binary in variants:
                start, stop, start_server, stop_server = measure(server, binary)
                print("  %-14s start %6.1f (%6.1f)   stop %6.1f (%6.1f)"
                      % (label, start, start_server, stop, stop_server), flush=True)
        finally:
            server.close()


if __name__ == "__main__":
    main()
