"""voxtrail against sandboxed applications: the meeting window runs in a
Flatpak-like sandbox (tests/sandbox_session.py: its own pid namespace, a
private /run/user, the accessibility bus only through a filtering
xdg-dbus-proxy), where the bus names the proxy's process for every
connection the sandbox makes."""

import json
import os
import time
import unittest

import a11y_session as a11y
import proc_support
import sandbox_session as sandbox
from atspi_test import FIXTURE_SPEAKERS, SLACK_S, VOXTRAIL, errLines, nextLine, runVoxtrail, speakersOf, startWatch

MEETING_NAME = "meetsandboxed"
HELPER_NAME = "meethelper"
MEETING_EXECUTABLE = "/app/bin/" + sandbox.APP_EXECUTABLE
# How soon a watch ends once its application's connection has left the bus.
GONE_BOUND_S = 1.0
START_S = 10.0
DORA = {"id": "Dora", "speaker": "Dora"}


def untilSpeaker(lines, speaker, timeout=START_S):
    """Reads speakers lines until one holds `speaker`; that line, or None."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        entry = nextLine(lines, left)
        if entry is None or entry[2] is None:
            return None
        if speaker in (speakersOf(entry[2]) or []):
            return entry
    return None


def untilEnd(lines, timeout=START_S):
    """The watch's last line and the time its output ended."""
    last = None
    while (entry := nextLine(lines, timeout)) and entry[2] is not None:
        last = entry
    return last, entry[0] if entry else None


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class SandboxTest(unittest.TestCase):
    def setUp(self):
        proc_support.requireSandbox(self)
        self.s = a11y.startSession()
        self.watch = None
        self.box = None
        try:
            self.box = sandbox.startSandbox(self.s)
        except BaseException:
            a11y.stopSession(self.s)
            raise

    def tearDown(self):
        if self.watch:
            a11y.endProcess(self.watch)
        pids = a11y.sessionPids(self.s) + [p.pid for p in (self.box.bwrap, self.box.proxy)]
        sandbox.stopSandbox(self.box)
        a11y.stopSession(self.s)
        self.assertTrue(all(a11y.isGone(p) for p in pids))
        self.assertFalse(os.path.exists(self.box.instanceDir))

    def meeting(self, tag="meeting"):
        return sandbox.startApp(self.s, self.box, tag, sandbox.meetingArgs(MEETING_NAME),
                                executable=MEETING_EXECUTABLE)

    def test_found_by_bus_name_executable_and_application_id_and_not_by_the_proxy(self):
        self.meeting()
        for name in (MEETING_NAME, sandbox.APP_EXECUTABLE, sandbox.APP_ID):
            status, out, _ = runVoxtrail(self.s.env, "dump", name, "0")
            self.assertEqual(status, 0, name)
            dump = json.loads(out)
            self.assertEqual([w.get("title") for w in dump["windows"]], ["Team Meeting"], name)
        status, out, _ = runVoxtrail(self.s.env, "dump", "xdg-dbus-proxy", "0")
        self.assertEqual((status, out), (3, '{"error":"app-not-running"}\n'))

    def test_list_names_the_sandboxed_application_and_not_its_proxy(self):
        app = self.meeting()
        status, out, err = runVoxtrail(self.s.env, "list")
        self.assertEqual((status, err), (0, ""))
        listed = [json.loads(line) for line in out.splitlines()]
        self.assertIn({"bundleId": sandbox.APP_ID, "executable": sandbox.APP_EXECUTABLE, "name": MEETING_NAME,
                       "pid": app.hostPid}, listed)
        self.assertFalse([line for line in listed if line.get("pid") == self.box.proxy.pid
                          or line.get("executable") == "xdg-dbus-proxy"], out)

    def test_without_instance_data_the_processes_are_found_by_their_pid_namespace(self):
        first = self.meeting("first")
        second = self.meeting("second")
        os.remove(os.path.join(self.box.instanceDir, "bwrapinfo.json"))
        status, out, _ = runVoxtrail(self.s.env, "dump", sandbox.APP_EXECUTABLE, "0")
        self.assertEqual(status, 0)
        self.assertEqual([w.get("title") for w in json.loads(out)["windows"]], ["Team Meeting"])
        self.watch, lines = startWatch(self.s, sandbox.APP_EXECUTABLE)
        self.assertIsNotNone(nextLine(lines, START_S), "no speakers line")
        sandbox.quitApp(self.s, self.box, first)
        sandbox.command(self.box, second, "speak Dora is speaking")
        self.assertIsNotNone(untilSpeaker(lines, DORA), "the second instance was not taken over")
        relaunched = [line for line in errLines(lines) if "relaunched" in line]
        self.assertEqual(relaunched, [f"[voxtrail] {sandbox.APP_EXECUTABLE} relaunched as pid {second.hostPid}"])

    def test_status_3_when_the_connection_leaves_while_the_proxy_lives(self):
        app = self.meeting()
        self.watch, lines = startWatch(self.s, sandbox.APP_ID)
        entry = nextLine(lines, START_S)
        self.assertIsNotNone(entry, "no speakers line")
        self.assertEqual(speakersOf(entry[2]), FIXTURE_SPEAKERS)
        sandbox.tell(self.box, f"send {app.tag} quit")
        sandbox.tell(self.box, f"wait {app.tag}")
        self.assertTrue(sandbox.waitLine(self.box, app.tag, "exited"))
        left = time.monotonic()
        last, ended = untilEnd(lines)
        self.assertEqual(last[2], '{"error":"app-not-running"}')
        self.assertEqual(self.watch.wait(5), 3)
        self.assertLessEqual(ended - left, GONE_BOUND_S)
        # The proxy and the sandbox outlived the application.
        self.assertIsNone(self.box.proxy.poll())
        self.assertIsNone(self.box.bwrap.poll())

    def test_the_meeting_is_found_and_read_with_a_helper_registered_first(self):
        helper = sandbox.startApp(self.s, self.box, "helper", sandbox.meetingArgs(HELPER_NAME))
        app = self.meeting()
        self.assertEqual(sandbox.registeredNames(self.s)[-2:], [helper.busName, app.busName])
        self.watch, lines = startWatch(self.s, MEETING_NAME)
        self.assertIsNotNone(nextLine(lines, START_S), "no speakers line")
        sandbox.command(self.box, app, "speak Dora is speaking")
        self.assertIsNotNone(untilSpeaker(lines, DORA), "the meeting was not the one read")
        self.assertIsNone(self.watch.poll())

    def test_a_label_packed_without_an_event_is_printed_within_a_second(self):
        # The sandbox's proxy drops the registry's broadcasts, so the
        # application may never learn which events a client listens for.
        app = self.meeting()
        self.watch, lines = startWatch(self.s, MEETING_NAME)
        self.assertIsNotNone(untilSpeaker(lines, FIXTURE_SPEAKERS[0]), "no speakers line")
        sandbox.command(self.box, app, "add Dora is speaking")
        added = time.monotonic()
        seen = untilSpeaker(lines, DORA)
        self.assertIsNotNone(seen, "the unannounced label was never printed")
        self.assertLessEqual(seen[0] - added, 1.0 + SLACK_S)
        self.assertIsNone(self.watch.poll())

    def test_the_second_instance_is_taken_over_and_named_by_its_own_pid(self):
        first = self.meeting("first")
        second = self.meeting("second")
        sandbox.command(self.box, second, "speak Dora is speaking")
        self.watch, lines = startWatch(self.s, sandbox.APP_EXECUTABLE)
        entry = nextLine(lines, START_S)
        self.assertEqual(speakersOf(entry[2]), FIXTURE_SPEAKERS, "the first instance is the one watched")
        sandbox.quitApp(self.s, self.box, first)
        self.assertIsNotNone(untilSpeaker(lines, DORA), "the second instance was not taken over")
        # libatspi may log first that it cannot reach the sandboxed
        # application's own socket, which lies in the sandbox's private /run.
        relaunched = [line for line in errLines(lines) if "relaunched" in line]
        self.assertEqual(relaunched, [f"[voxtrail] {sandbox.APP_EXECUTABLE} relaunched as pid {second.hostPid}"])
        self.assertNotEqual(second.hostPid, self.box.proxy.pid)
        self.assertIsNone(self.watch.poll())


class SandboxRefusedTest(unittest.TestCase):
    """Where bubblewrap cannot make a sandbox, the sandboxed cases are
    skipped with its own message, and under CI that skip is a failure."""

    def refusal(self, ci):
        probe = proc_support.SANDBOX_PROBE
        env = os.environ.get("CI")
        proc_support.sandboxRefusal.cache_clear()
        # An option that bubblewrap refuses stands for a machine that
        # refuses the sandbox: the same path, deterministically.
        proc_support.SANDBOX_PROBE = ["bwrap", "--no-such-option", "true"]
        os.environ["CI"] = ci

        def restore():
            proc_support.SANDBOX_PROBE = probe
            proc_support.sandboxRefusal.cache_clear()
            if env is None:
                os.environ.pop("CI", None)
            else:
                os.environ["CI"] = env
        self.addCleanup(restore)
        probeCase = unittest.FunctionTestCase(lambda: proc_support.requireSandbox(probeCase))
        result = unittest.TestResult()
        probeCase.run(result)
        return result

    def test_skipped_with_bubblewraps_reason(self):
        result = self.refusal("")
        self.assertEqual(len(result.skipped), 1, result.failures)
        self.assertIn("bwrap: Unknown option --no-such-option", result.skipped[0][1])

    def test_refused_under_ci(self):
        result = self.refusal("true")
        self.assertEqual((len(result.skipped), len(result.failures)), (0, 1))
        self.assertIn("bwrap: Unknown option --no-such-option", result.failures[0][1])
        self.assertIn("refused under CI", result.failures[0][1])


if __name__ == "__main__":
    unittest.main()
