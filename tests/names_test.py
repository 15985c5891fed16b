"""One name for one application in both programs: for a process that is on
the accessibility bus and records from the microphone, earsentry's pid and
bundleId are those of voxtrail list's line for it, and voxtrail dump takes
that bundleId unchanged. Two meeting windows (GTK 3, in Python) record on a
private PulseAudio: one started as a menu starts it (GLib's
GIO_LAUNCHED_DESKTOP_FILE and the launched pid in its environment), one
found by the Exec= program of a desktop entry (for an interpreter, the
script's file name)."""

import json
import os
import queue
import subprocess
import sys
import threading
import unittest

import a11y_session as a11y
import schema_check
from atspi_test import VOXTRAIL, runVoxtrail
from pulse_support import AudioServer, end_process

EARSENTRY = os.environ.get("EARSENTRY_BIN", "")
# A deadline for what is due soon; it only matters when a test fails.
WAIT_S = 60.0
LAUNCHED_ID = "org.example.LaunchedMeeting"
EXEC_ID = "org.example.FixtureMeeting"
ENTRIES = {
    LAUNCHED_ID: "Name=Launched Meeting\nExec=launched-meeting\n",
    EXEC_ID: "Name=Fixture Meeting\nExec=fixture_app.py --record\n",
}


@unittest.skipUnless(VOXTRAIL and EARSENTRY, "VOXTRAIL_BIN or EARSENTRY_BIN is not set")
class OneNameTest(unittest.TestCase):
    def setUp(self):
        self.server = AudioServer("pulseaudio")
        self.earsentry = None
        try:
            self.server.start()
            self.s = a11y.startSession()
        except BaseException:
            self.server.close()
            raise
        folder = os.path.join(self.s.root, "data", "applications")
        os.makedirs(folder)
        for entry, text in ENTRIES.items():
            with open(os.path.join(folder, entry + ".desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\n" + text)
        self.s.env.update(XDG_DATA_HOME=os.path.dirname(folder),
                          PULSE_SERVER=self.server.env["PULSE_SERVER"],
                          PULSE_CLIENTCONFIG=self.server.env["PULSE_CLIENTCONFIG"])
        self.s.env.pop("GIO_LAUNCHED_DESKTOP_FILE", None)
        self.s.env.pop("GIO_LAUNCHED_DESKTOP_FILE_PID", None)

    def tearDown(self):
        if self.earsentry:
            self.earsentry.stdin.close()
            end_process(self.earsentry)
            self.earsentry.stdout.close()
        a11y.stopSession(self.s)
        self.server.close()

    def startMeeting(self, name, launchedFrom=None):
        argv = [sys.executable, a11y.FIXTURE_APP, "--name", name, "--record"]
        env = dict(self.s.env)
        if launchedFrom:
            # What GLib does when a menu launches an entry: the file in the
            # environment, and the pid of the process it starts.
            env["GIO_LAUNCHED_DESKTOP_FILE"] = launchedFrom
            argv = ["sh", "-c", 'export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec "$@"', "sh", *argv]
        app = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env, text=True)
        self.s.fixtures.append(app)
        if a11y.readLine(app.stdout, WAIT_S) != "ready\n":
            raise RuntimeError("the meeting window did not start")
        if not a11y.waitUntil(lambda: app.pid in a11y.registeredPids(self.s), WAIT_S):
            raise RuntimeError("the meeting window did not register")
        return app

    def earsentryLineWith(self, pids):
        """earsentry's first line that lists every one of `pids`."""
        self.earsentry = subprocess.Popen([EARSENTRY], env=self.s.env, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = queue.Queue()

        def pump():
            for raw in self.earsentry.stdout:
                lines.put(schema_check.earsentryLineOrProblem(raw))
        threading.Thread(target=pump, daemon=True).start()
        while True:
            try:
                line = lines.get(timeout=WAIT_S)
            except queue.Empty:
                self.fail("earsentry never listed %s" % pids)
            self.assertNotIn("problem", line)
            if set(pids) <= {app["pid"] for app in line["apps"]}:
                return line

    def test_both_programs_give_one_application_one_name(self):
        launched = self.startMeeting("meetlaunched",
                                     os.path.join(self.s.env["XDG_DATA_HOME"], "applications",
                                                  LAUNCHED_ID + ".desktop"))
        byExec = self.startMeeting("meetbyexec")
        heard = {app["pid"]: app for app in self.earsentryLineWith([launched.pid, byExec.pid])["apps"]}
        status, out, err = runVoxtrail(self.s.env, "list")
        self.assertEqual((status, err), (0, ""))
        listed = {line["pid"]: line for line in map(json.loads, out.splitlines()) if "pid" in line}
        for app, busName, entry, name in ((launched, "meetlaunched", LAUNCHED_ID, "Launched Meeting"),
                                          (byExec, "meetbyexec", EXEC_ID, "Fixture Meeting")):
            with self.subTest(application=busName):
                self.assertEqual(heard[app.pid], {"pid": app.pid, "bundleId": entry, "name": name})
                self.assertEqual(listed[app.pid], {"pid": app.pid, "bundleId": entry, "name": busName})
                status, out, err = runVoxtrail(self.s.env, "dump", heard[app.pid]["bundleId"], "0")
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(json.loads(out)["windows"])


if __name__ == "__main__":
    unittest.main()
