"""earsentry end to end against a private PulseAudio server and a private
PipeWire (with WirePlumber and pipewire-pulse), one suite run on each: real
recorders start and stop, clients that claim odd things, the default source
moves, the server dies and returns, and a host that stops reading."""

import ctypes
import fcntl
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import proc_support
from pulse_support import (SANDBOX_APP_ID, WAIT_TIMEOUT, AudioServer, end_process, parse_line,
                           wait_until)

EARSENTRY_BIN = os.environ.get("EARSENTRY_BIN", "../build/earsentry/earsentry")
INACTIVE = {"active": False, "apps": []}
# Generous bounds for a line to arrive: a recorder that starts while the
# machine is busy may take seconds to be linked and seen, and the deadline
# only matters when a test fails. The latency itself is measured by
# bench/pulse_latency.py, not here.
LINE_TIMEOUT = WAIT_TIMEOUT
# The longest retry delay of earsentry's reconnection backoff is half a
# second; a reconnection is due within that after the server is back, plus
# room for a busy machine.
RECONNECT_BOUND_S = 2.0
# The smallest pipe the kernel makes, for a host that stops reading.
SMALL_PIPE = 4096
# A client name that fills such a pipe with one line, yet is well below what
# the server accepts.
LONG_NAME_LENGTH = 8000
# A client name just below the server's limit for one property: streams of
# such a client get a property, derived from the name by
# module-stream-restore (or pipewire-pulse), that is longer than libpulse
# accepts in an answer.
TOO_LONG_NAME_LENGTH = 65510
PR_SET_CHILD_SUBREAPER = 36
# How often a running recorder is moved from one microphone to the other; a
# false stop showed on PipeWire in about one move of four.
MOVES = 30


def fillPipe(fd):
    """Fills a pipe through an open file description of its own that does not
    block; `fd` itself stays blocking, as a host's is."""
    filler = os.open("/proc/self/fd/%d" % fd, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(filler)


class Earsentry:
    """earsentry as its host runs it: standard input a pipe, every line read
    as it comes with the time it arrived."""

    def __init__(self, server, stderr=subprocess.PIPE, env=None):
        self.proc = subprocess.Popen([EARSENTRY_BIN], env=env or server.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr)
        self.lines = queue.Queue()
        self.last = None
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), parse_line(raw)))

    def next_line(self, timeout=LINE_TIMEOUT):
        try:
            self.last = self.lines.get(timeout=timeout)[1]
        except queue.Empty:
            raise AssertionError("earsentry wrote no line within %.1f s" % timeout)
        return self.last

    def pending_lines(self):
        found = []
        while not self.lines.empty():
            found.append(self.lines.get()[1])
        if found:
            self.last = found[-1]
        return found

    def settles_on(self, expected, timeout=LINE_TIMEOUT):
        """Whether the latest line is, or soon becomes, `expected`, whatever
        lines come in between."""
        deadline = time.monotonic() + timeout
        self.pending_lines()
        while self.last != expected:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            try:
                self.next_line(remaining)
            except AssertionError:
                return False
        return True

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=WAIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            end_process(self.proc, signal.SIGKILL)
        if self.proc.stderr is not None:
            self.stderr = self.proc.stderr.read()
            self.proc.stderr.close()
        self.proc.stdout.close()


def user(pid, name="parecord", bundle=None):
    entry = {"pid": pid}
    if bundle is not None:
        entry["bundleId"] = bundle
    if name is not None:
        entry["name"] = name
    return entry


def recording(*users):
    return {"active": True, "apps": sorted(users, key=lambda u: u["pid"])}


def wait_status(pid, timeout=LINE_TIMEOUT):
    """The exit status of a child or adopted process, or None while it runs."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def ns_pids(pid):
    """The NSpid line of a process: its pid in each namespace, ours first."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return [int(field) for field in line.split()[1:]]
    return []


def executable(pid):
    return os.path.basename(os.readlink("/proc/%d/exe" % pid))


def blocked_writing(pid):
    """Whether the main thread of `pid` waits in a write to a pipe that has
    no room for it (which need not be full: a write of up to a page goes in
    whole or waits)."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return "pipe_write" in f.read()
    except FileNotFoundError:
        return False


class PulseCases:
    """The suite; each subclass runs it against one kind of server."""
    KIND = None

    def setUp(self):
        self.server = AudioServer(self.KIND)
        self.addCleanup(self.server.close)
        self.server.start()
        self.earsentry = None

    def tearDown(self):
        if self.earsentry is not None:
            self.earsentry.close()
            self.assertEqual(self.earsentry.proc.returncode, 0)
            self.assertEqual(self.earsentry.stderr, b"", "earsentry writes nothing on stderr")

    def start(self, env=None):
        self.earsentry = Earsentry(self.server, env=env)
        return self.earsentry

    def wait_for_unreadable_stream(self):
        """Waits until the server holds a stream that libpulse cannot read,
        which pactl shows by failing to list the streams."""
        def unreadable():
            return subprocess.run(["pactl", "list", "short", "source-outputs"],
                                  env=self.server.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode != 0
        self.assertTrue(wait_until(unreadable, WAIT_TIMEOUT), "the stream never came")

    def wait_for_running(self, source):
        """Waits until `source` runs: on PipeWire a stream reads from its
        source only once the session manager has linked it."""
        def running():
            for line in self.server.pactl("list", "short", "sources").splitlines():
                fields = line.split("\t")
                if len(fields) > 1 and fields[1] == source:
                    return fields[-1] == "RUNNING"
            return False
        self.assertTrue(wait_until(running, WAIT_TIMEOUT), source + " never ran")

    def wait_for_streams(self, count):
        # Generous: a recorder starting while the machine is busy (the other
        # end-to-end suites start browsers beside this one) can take seconds.
        self.assertTrue(wait_until(lambda: self.server.source_outputs() == count, WAIT_TIMEOUT),
                        "the server never had %d recording streams; it has:\n%s\nclients said:\n%s"
                        % (count, self.server.pactl("list", "short", "source-outputs"),
                           self.server.client_log()))

    def source_of_stream(self):
        """The name of the source that the server's one recording stream
        reads, or None while there is not exactly one stream on a known
        source."""
        names = {}
        for line in self.server.pactl("list", "short", "sources").splitlines():
            fields = line.split("\t")
            if len(fields) > 1:
                names[fields[0]] = fields[1]
        streams = [line.split("\t") for line in
                   self.server.pactl("list", "short", "source-outputs").splitlines()
                   if line.strip()]
        return names.get(streams[0][1]) if len(streams) == 1 else None

    def watching(self):
        """What earsentry's client tells the server it listens to."""
        out = self.server.pactl("list", "clients")
        for block in out.split("\n\n"):
            if 'application.name = "earsentry"' in block:
                for line in block.splitlines():
                    if "earsentry.watching" in line:
                        return line.split("=", 1)[1].strip().strip('"')
                return ""
        return None

    def test_a_full_standard_error_never_stops_the_lines(self):
        # libpulse writes its debug messages to standard error when asked by
        # PULSE_LOG; here standard error is a pipe that is full and never
        # read until the end, as a host that forgot to drain it leaves it.
        readEnd, writeEnd = os.pipe()
        self.addCleanup(os.close, readEnd)
        fillPipe(writeEnd)
        try:
            self.earsentry = Earsentry(self.server, stderr=writeEnd, env=dict(self.server.env, PULSE_LOG="4"))
        finally:
            os.close(writeEnd)
        es = self.earsentry
        self.assertEqual(es.next_line(), INACTIVE)
        for _ in range(2):
            rec = self.server.parecord()
            self.assertEqual(es.next_line(), recording(user(rec.pid)))
            self.server.end(rec)
            self.assertEqual(es.next_line(), INACTIVE)
        # Once read, standard error gets libpulse's lines again, after the
        # count of those it could not take: with the server gone, libpulse
        # says so at each attempt to reach it.
        os.set_blocking(readEnd, False)
        self.server.kill()
        said = b""
        def countSaid():
            nonlocal said
            try:
                while chunk := os.read(readEnd, 65536):
                    said += chunk
            except BlockingIOError:
                pass
            return re.search(rb"\[earsentry\] \d+ log lines dropped\n.", said)
        self.assertTrue(wait_until(countSaid, WAIT_TIMEOUT, step=0.5), said[-2000:])
        es.close()
        self.assertEqual(es.proc.returncode, 0)
        self.earsentry = None

    def test_recorders_appear_sorted_and_leave(self):
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        first = self.server.parecord("--property=application.id=test.sample.recorder")
        self.assertEqual(es.next_line(),
                         recording(user(first.pid, bundle="test.sample.recorder")))
        second = self.server.parecord()
        self.assertEqual(es.next_line(),
                         recording(user(first.pid, bundle="test.sample.recorder"),
                                   user(second.pid)))
        self.server.end(first)
        self.assertEqual(es.next_line(), recording(user(second.pid)))
        self.server.end(second)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_first_line_shows_a_recorder_already_running(self):
        rec = self.server.parecord()
        self.wait_for_streams(1)
        self.wait_for_running("mic")
        es = self.start()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))

    def test_streams_that_are_not_microphone_use(self):
        # Each of these opens a recording stream that must neither be listed
        # nor make input active: a real recorder started afterwards is the
        # next line on its own, and stopping it brings back the idle line
        # even though the level meter keeps the microphone running.
        cases = [
            ("corked", lambda: self.server.peak_recorder("corked")),
            ("level meter", lambda: self.server.peak_recorder("peak")),
            ("sink monitor", lambda: self.server.parecord("--device=speakers.monitor")),
        ]
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        for count, (label, open_stream) in enumerate(cases, 1):
            with self.subTest(label):
                open_stream()
                self.wait_for_streams(count)
                rec = self.server.parecord()
                self.assertEqual(es.next_line(), recording(user(rec.pid)))
                self.server.end(rec)
                self.assertEqual(es.next_line(), INACTIVE)
        self.assertIn("RUNNING", self.server.pactl("list", "short", "sources"))

    def test_listener_follows_the_default_source(self):
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        self.assertTrue(wait_until(lambda: self.watching() == "dIn@system gone@mic", WAIT_TIMEOUT),
                        self.watching())
        # A recorder that cannot be listed, on the second microphone: input
        # is active whichever microphone is the default.
        rec = self.server.parecord("--property=application.process.id=none", "--device=mic2")
        self.assertEqual(es.next_line(), {"active": True, "apps": []})
        for default, expected in [("mic2", "dIn@system gone@mic2"),
                                  ("mic", "dIn@system gone@mic"),
                                  ("mic2", "dIn@system gone@mic2")]:
            self.server.pactl("set-default-source", default)
            self.assertTrue(wait_until(lambda: self.watching() == expected, WAIT_TIMEOUT),
                            "%s != %s" % (self.watching(), expected))
        # The recorder follows the default source; it never stops.
        self.assertEqual(es.pending_lines(), [])
        if self.KIND == "pulseaudio":
            # The state of the source reaches the listener on the device.
            # (PipeWire resumes a suspended source with a linked stream at
            # once, so there it is only a blip.)
            self.server.pactl("suspend-source", "mic2", "1")
            self.assertEqual(es.next_line(), INACTIVE)
            self.server.pactl("suspend-source", "mic2", "0")
            self.assertEqual(es.next_line(), {"active": True, "apps": []})
        # The monitor of a sink is no microphone: the first microphone stands
        # in for it. The recorder follows the default source there, and a
        # recording of what the speakers play is no microphone use.
        self.server.pactl("set-default-source", "speakers.monitor")
        self.assertTrue(wait_until(lambda: self.watching() == "dIn@system gone@mic", WAIT_TIMEOUT),
                        self.watching())
        self.assertTrue(es.settles_on(INACTIVE), es.last)
        self.server.end(rec)

    def test_recorder_moved_between_microphones_gives_no_line(self):
        # A stream that follows the default source moves with it: the server
        # moves it (PulseAudio), or the session manager relinks it, which
        # pipewire-pulse shows as a stream corked for a moment. The recording
        # goes on throughout, so no line may show it stopping.
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        rec = self.server.parecord()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))
        for move in range(MOVES):
            target = "mic2" if move % 2 == 0 else "mic"
            self.server.pactl("set-default-source", target)
            self.assertTrue(wait_until(lambda: self.source_of_stream() == target, LINE_TIMEOUT),
                            "the stream never moved to " + target)
            self.wait_for_running(target)
            self.assertEqual(es.pending_lines(), [], "a line at move %d" % move)
        # Every line written during the moves comes before this one.
        self.server.end(rec)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_jack_client_records_unseen(self):
        # A JACK client links its ports to the microphone directly: the pulse
        # interface shows no stream for it, only the microphone running.
        if self.KIND != "pipewire":
            self.skipTest("JACK clients reach the pulse interface only through PipeWire")
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        # The default microphone, and one that is not the default.
        for port in ("mic:capture_MONO", "mic2:capture_MONO"):
            with self.subTest(port=port):
                jack = self.server.jack_rec(port)
                self.wait_for_running(port.split(":")[0])
                self.assertIsNone(jack.poll(), "jack_rec exited")
                self.assertEqual(es.next_line(), {"active": True, "apps": []})
                self.assertEqual(self.server.source_outputs(), 0)
                self.server.end(jack)
                self.assertEqual(es.next_line(), INACTIVE)

    def test_recorders_that_claim_no_usable_process_id(self):
        # The process id is the client's own claim; a recording counts
        # toward active whatever it says, and is listed only with a number.
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        listed = self.server.parecord("--property=application.id=test.listed")
        self.assertEqual(es.next_line(), recording(user(listed.pid, bundle="test.listed")))
        self.server.end(listed)
        self.assertEqual(es.next_line(), INACTIVE)
        for claim, device in [("not-a-number", "mic2"), ("12abc", "mic"),
                              ("4294967296", "mic2")]:
            with self.subTest(claim=claim, device=device):
                rec = self.server.parecord("--property=application.process.id=" + claim,
                                           "--device=" + device)
                self.assertEqual(es.next_line(), {"active": True, "apps": []})
                self.server.end(rec)
                self.assertEqual(es.next_line(), INACTIVE)

    def assert_sandboxed(self, pid, binary):
        """That `pid` is a sandboxed recorder, seen from outside: it runs
        `binary` and is pid 2 in the sandbox's namespace."""
        self.assertEqual(executable(pid), binary)
        self.assertEqual(len(ns_pids(pid)), 2)
        self.assertEqual(ns_pids(pid)[-1], 2)

    def assert_listed_truly(self, line):
        """Every listed pid is a process of ours that records: never one
        counted inside a sandbox, such as init or a kernel thread."""
        for entry in line["apps"]:
            self.assertIn(executable(entry["pid"]), ("pacat", "peak_recorder", "pw-cat"))

    def test_sandboxed_recorders_are_listed_under_their_host_pids(self):
        proc_support.requireSandbox(self)
        # Both sandboxed recorders are pid 2 inside their sandboxes, which
        # outside is a kernel thread; they are told apart by the executable
        # each client names. The unsandboxed recorder is listed as ever.
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        host = self.server.parecord()
        self.assertEqual(es.next_line(), recording(user(host.pid)))
        box, rec = self.server.sandboxed(["parecord", "--raw", "/dev/null"])
        self.assert_sandboxed(rec, "pacat")
        sandboxed_rec = user(rec, bundle=SANDBOX_APP_ID)
        self.assertEqual(es.next_line(), recording(user(host.pid), sandboxed_rec))
        # One process over two connections, in a sandbox of its own: one
        # entry.
        other_box, two = self.server.sandboxed(
            [self.server.test_client_binary(), "twice"], app_id="org.example.Other")
        self.assert_sandboxed(two, "peak_recorder")
        sandboxed_two = user(two, name="two", bundle="org.example.Other")
        line = es.next_line()
        self.assertEqual(line, recording(user(host.pid), sandboxed_rec, sandboxed_two))
        self.assert_listed_truly(line)
        self.wait_for_streams(4)
        self.assertEqual(es.pending_lines(), [])
        self.server.end(box)
        self.assertEqual(es.next_line(), recording(user(host.pid), sandboxed_two))
        self.server.end(other_box)
        self.assertEqual(es.next_line(), recording(user(host.pid)))
        self.server.end(host)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_sandboxed_recorder_whose_host_pid_cannot_be_found(self):
        proc_support.requireSandbox(self)
        # Two sandboxes of one application, each recording with parecord as
        # pid 2: nothing tells which client is which, so neither is listed,
        # and the microphone is still in use. Once one has gone, the other
        # is the only process that can have made its claim.
        first_box, first = self.server.sandboxed(["parecord", "--raw", "/dev/null"])
        second_box, second = self.server.sandboxed(["parecord", "--raw", "/dev/null"])
        self.wait_for_streams(2)
        self.wait_for_running("mic")
        for pid in (first, second):
            self.assert_sandboxed(pid, "pacat")
        es = self.start()
        self.assertEqual(es.next_line(), {"active": True, "apps": []})
        self.server.end(first_box)
        line = es.next_line()
        self.assertEqual(line, recording(user(second, bundle=SANDBOX_APP_ID)))
        self.assert_listed_truly(line)
        self.server.end(second_box)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_sandboxed_native_recorder(self):
        # PipeWire knows a native client's true pid, and the Flatpak
        # application behind it.
        if self.KIND != "pipewire":
            self.skipTest("native clients are PipeWire's")
        proc_support.requireSandbox(self)
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        box, rec = self.server.sandboxed(["pw-record", "/tmp/recording.wav"])
        line = es.next_line()
        self.assert_sandboxed(rec, "pw-cat")
        self.assertEqual(line, recording(user(rec, name="pw-cat", bundle=SANDBOX_APP_ID)))
        self.server.end(box)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_pipewire_properties_claimed_on_pulseaudio_are_not_believed(self):
        # Only PipeWire's pulse server sets these properties itself; on
        # PulseAudio any client may set them, and they prove nothing.
        if self.KIND != "pulseaudio":
            self.skipTest("PipeWire sets these properties itself")
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        rec = self.server.parecord("--property=pipewire.sec.pid=1",
                                   "--property=pipewire.access.portal.app_id=org.example.Claimed")
        self.assertEqual(es.next_line(), recording(user(rec.pid)))
        self.server.end(rec)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_one_process_over_two_connections_is_listed_once(self):
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        two = self.server.peak_recorder("twice")
        self.assertEqual(es.next_line(), recording(user(two.pid, name="two")))
        self.wait_for_streams(2)
        self.server.end(two)
        self.assertEqual(es.next_line(), INACTIVE)

    def desktop_entry(self, entry_id, text):
        """A desktop entry in a data folder of the tests' own, which every
        program started after it sees."""
        folder = os.path.join(self.server.dir, "data")
        os.makedirs(os.path.join(folder, "applications"), exist_ok=True)
        self.server.env["XDG_DATA_HOME"] = folder
        with open(os.path.join(folder, "applications", entry_id + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\n" + text)

    def test_application_that_records_in_a_helper_process(self):
        """A browser records through a helper started from its own
        executable: the application's process is listed, with the id and
        name of its desktop entry."""
        self.desktop_entry("org.example.HelperRecorder",
                           "Name=Helper Recorder\nExec=peak_recorder helper %U\n")
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        app = self.server.peak_recorder("helper")
        self.assertEqual(es.next_line(), recording(
            user(app.pid, name="Helper Recorder", bundle="org.example.HelperRecorder")))
        self.server.end(app)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_recorder_through_the_alsa_plugin(self):
        """The pulse ALSA plugin names every client "ALSA plug-in [...]":
        the program is named by its executable (arecord is aplay's)."""
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        rec = self.server.spawn(["arecord", "-q", "-D", "pulse", "-f", "S16_LE", "-r", "44100",
                                 "-c", "2", "-t", "raw", "/dev/null"])
        self.assertEqual(es.next_line(), recording(user(rec.pid, name=executable(rec.pid))))
        self.server.end(rec)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_client_whose_stream_libpulse_cannot_read(self):
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        rec = self.server.parecord()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))
        odd = self.server.parecord("--client-name=" + "x" * TOO_LONG_NAME_LENGTH)
        self.wait_for_unreadable_stream()
        # What is known stays: the next line is the next change, not a blank.
        other = self.server.parecord("--property=application.id=test.other")
        self.assertEqual(es.next_line(),
                         recording(user(rec.pid), user(other.pid, bundle="test.other")))
        self.server.end(other)
        self.assertEqual(es.next_line(), recording(user(rec.pid)))
        # The unreadable stream still records from a running microphone.
        self.server.end(rec)
        self.assertEqual(es.next_line(), {"active": True, "apps": []})
        self.server.end(odd)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_client_whose_stream_libpulse_cannot_read_was_there_first(self):
        odd = self.server.parecord("--client-name=" + "x" * TOO_LONG_NAME_LENGTH)
        self.wait_for_unreadable_stream()
        rec = self.server.parecord("--property=application.id=test.first")
        self.wait_for_running("mic")
        es = self.start()
        # The unreadable stream breaks the list of streams off, and the
        # recorder may come after it; input is active either way.
        self.assertTrue(es.next_line()["active"])
        self.server.end(odd)
        expected = recording(user(rec.pid, bundle="test.first"))
        self.assertTrue(es.settles_on(expected), es.last)
        self.server.end(rec)
        self.assertEqual(es.next_line(), INACTIVE)

    def test_host_that_never_reads_still_ends_it(self):
        """Standard output is a full pipe that nobody reads and earsentry is
        stuck writing a line into it; the end of standard input, or the exit
        of the parent, still ends it with status 0."""
        for ending in ("input ends", "parent exits"):
            with self.subTest(ending):
                self.check_ends_while_blocked(ending)

    def check_ends_while_blocked(self, ending):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, SMALL_PIPE)
        if ending == "input ends":
            proc = subprocess.Popen([EARSENTRY_BIN], env=self.server.env, stdin=subprocess.PIPE,
                                    stdout=write_end, stderr=subprocess.DEVNULL)
            self.addCleanup(end_process, proc, signal.SIGKILL)
            pid = proc.pid
        else:
            self.adopt_orphans()
            # The launcher reports earsentry's pid on its own standard error,
            # apart from the pipe that earsentry writes to.
            launcher = (
                "import subprocess, sys\n"
                "p = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL,\n"
                "                     stderr=subprocess.DEVNULL)\n"
                "print(p.pid, file=sys.stderr, flush=True)\n"
                "sys.stdin.read()\n")
            proc = subprocess.Popen([sys.executable, "-c", launcher, EARSENTRY_BIN],
                                    env=self.server.env, stdin=subprocess.PIPE,
                                    stdout=write_end, stderr=subprocess.PIPE)
            self.addCleanup(end_process, proc, signal.SIGKILL)
            self.addCleanup(proc.stderr.close)
            line = proc_support.readLine(proc.stderr, WAIT_TIMEOUT)
            self.assertIsNotNone(line, "the launcher did not start earsentry")
            pid = int(line)
        os.close(write_end)
        self.addCleanup(kill_quietly, pid)
        rec = self.server.parecord("--client-name=" + "n" * LONG_NAME_LENGTH)
        self.assertTrue(wait_until(lambda: blocked_writing(pid), WAIT_TIMEOUT),
                        "earsentry never filled its standard output")
        proc.stdin.close()
        if ending == "input ends":
            self.assertEqual(proc.wait(timeout=WAIT_TIMEOUT), 0)
        else:
            self.assertEqual(proc.wait(timeout=WAIT_TIMEOUT), 0)
            self.assertEqual(wait_status(pid, timeout=WAIT_TIMEOUT), 0)
        self.server.end(rec)

    def adopt_orphans(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def test_parent_that_exits_during_start_up_is_not_missed(self):
        # Standard input is not a pipe, so only the parent's exit can end
        # earsentry. The parent exits as soon as earsentry has begun to
        # connect to the audio server. (One that is gone before earsentry
        # runs at all cannot be told from the process that adopts it.)
        self.adopt_orphans()
        launcher = (
            "import os, subprocess, sys, time\n"
            "p = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL,\n"
            "                     stdout=subprocess.DEVNULL)\n"
            "print(p.pid, flush=True)\n"
            "fds = '/proc/%d/fd' % p.pid\n"
            "deadline = time.monotonic() + 5\n"
            "while time.monotonic() < deadline:\n"
            "    try:\n"
            "        links = [os.readlink(os.path.join(fds, f)) for f in os.listdir(fds)]\n"
            "    except OSError:\n"
            "        links = []\n"
            "    if any(l.startswith('socket:') for l in links):\n"
            "        break\n")
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                out = subprocess.run([sys.executable, "-c", launcher, EARSENTRY_BIN],
                                     env=self.server.env, stdout=subprocess.PIPE, check=True)
                pid = int(out.stdout)
                self.addCleanup(kill_quietly, pid)
                self.assertEqual(wait_status(pid), 0)

    def test_server_dies_and_returns(self):
        rec = self.server.parecord()
        self.wait_for_streams(1)
        self.wait_for_running("mic")
        es = self.start()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))
        self.server.kill()
        self.server.end(rec)
        self.assertEqual(es.next_line(), INACTIVE)
        ticks = es.cpu_ticks()
        time.sleep(3.0)
        self.assertIsNone(es.proc.poll(), "earsentry exited without its server")
        self.assertLessEqual(es.cpu_ticks() - ticks, 10,
                             "earsentry used CPU while the server was gone")
        self.assertEqual(es.pending_lines(), [])
        self.server.start()
        back = time.monotonic()
        self.assertTrue(wait_until(lambda: self.watching() is not None, WAIT_TIMEOUT),
                        "earsentry never connected again")
        # Its reconnection backoff brings it back soon after the server.
        self.assertLess(time.monotonic() - back, RECONNECT_BOUND_S)
        rec = self.server.parecord("--property=application.id=test.back")
        self.assertEqual(es.next_line(), recording(user(rec.pid, bundle="test.back")))

    def test_server_outside_a_session_is_found_through_its_link(self):
        # Outside a session (no XDG_RUNTIME_DIR, as under sudo) a server
        # that runs outside one too has its socket in a folder that a link
        # in the user's config folder names; earsentry finds it there.
        home = os.path.join(self.server.dir, "outside")
        os.makedirs(os.path.join(home, ".config", "pulse"))
        with open("/etc/machine-id") as f:
            machine = f.read().strip()
        os.symlink(os.path.dirname(self.server.socket),
                   os.path.join(home, ".config", "pulse", machine + "-runtime"))
        env = {k: v for k, v in self.server.env.items()
               if k not in ("PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "XDG_CONFIG_HOME")}
        env["HOME"] = home
        es = self.start(env)
        self.assertEqual(es.next_line(), INACTIVE)
        rec = self.server.parecord()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))

    def test_server_absent_at_start(self):
        self.server.stop()
        es = self.start()
        self.assertEqual(es.next_line(), INACTIVE)
        self.server.start()
        rec = self.server.parecord()
        self.assertEqual(es.next_line(), recording(user(rec.pid)))


class PulseAudioTest(PulseCases, unittest.TestCase):
    KIND = "pulseaudio"


class PipeWireTest(PulseCases, unittest.TestCase):
    KIND = "pipewire"


if __name__ == "__main__":
    unittest.main()
