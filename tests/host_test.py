"""Hosts in Python and in Node.js, the very ones docs/host.md shows, start
each program, read its lines and end it by closing its standard input; the
statuses they see are those the page lists. Node's child_process gives a
child connected sockets, not pipes, for its standard input and output."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import a11y_session as a11y
import schema_check

HERE = os.path.dirname(os.path.abspath(__file__))
VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
EARSENTRY = os.environ.get("EARSENTRY_BIN", "")
NODE = shutil.which("node") or shutil.which("nodejs")
# A deadline for what is due at once, with room for a busy machine.
TIMEOUT = 120


def hostCode(language):
    with open(os.path.join(HERE, "..", "docs", "host.md"), encoding="utf-8") as f:
        return re.search(r"```%s\n(.*?)```" % language, f.read(), re.S).group(1)


@unittest.skipUnless(VOXTRAIL and EARSENTRY and NODE, "VOXTRAIL_BIN, EARSENTRY_BIN or node is missing")
class HostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voxtrail-hosts-")
        cls.hosts = {}
        for language, suffix, interpreter in (("python", ".py", "/usr/bin/python3"), ("js", ".js", NODE)):
            path = os.path.join(cls.dir, "host" + suffix)
            with open(path, "w", encoding="utf-8") as f:
                f.write(hostCode(language))
            cls.hosts[language] = [interpreter, path]
        cls.s, cls.app = a11y.startSessionWithFixture()
        # A second window in which nobody speaks.
        cls.quiet = a11y.startFixture(cls.s, name="quietfixture")
        a11y.command(cls.quiet, "hush")

    @classmethod
    def tearDownClass(cls):
        a11y.stopSession(cls.s)
        shutil.rmtree(cls.dir)

    def host(self, language, argv, env):
        """What the host printed: the program's lines, then its status."""
        out = subprocess.run(self.hosts[language] + argv, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
        lines = [json.loads(line) for line in out.splitlines()]
        return lines[:-1], lines[-1]

    def test_each_host_starts_reads_and_ends_each_program(self):
        untrusted = {k: v for k, v in self.s.env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS")}
        quiet = dict(self.s.env, PULSE_SERVER="unix:" + os.path.join(self.dir, "no-server"))
        cases = [  # what, argv, env, status, the last line
            ("a watch ended by its host", [VOXTRAIL, "watch", a11y.FIXTURE_NAME, "50"], self.s.env, 0, None),
            ("a watch of every poll", [VOXTRAIL, "watch", a11y.FIXTURE_NAME, "50", "--every-poll"], self.s.env, 0,
             None),
            ("a watch of every poll while nobody speaks", [VOXTRAIL, "watch", "--every-poll", "quietfixture", "50"],
             self.s.env, 0, {"speakers": []}),
            ("earsentry ended by its host", [EARSENTRY], quiet, 0, {"active": False, "apps": []}),
            ("the application not running", [VOXTRAIL, "watch", "no-such-application"], self.s.env, 3,
             {"error": "app-not-running"}),
            ("no permission", [VOXTRAIL, "watch", a11y.FIXTURE_NAME], untrusted, 2, {"error": "not-trusted"}),
            ("called wrongly", [VOXTRAIL, "watch"], self.s.env, 64, {"error": "missing-bundle-id"}),
        ]
        for language in self.hosts:
            for what, argv, env, status, last in cases:
                with self.subTest(host=language, case=what):
                    lines, end = self.host(language, argv, env)
                    self.assertEqual(end["status"], status, end)
                    self.assertIsNone(end.get("signal"))
                    self.assertTrue(lines)
                    for line in lines:
                        text = json.dumps(line, separators=(",", ":"))
                        (schema_check.earsentryLine if argv[0] == EARSENTRY else schema_check.voxtrailLine)(text)
                    if last is not None:
                        self.assertEqual({k: v for k, v in lines[-1].items() if k != "t"}, last)
                    elif status == 0:
                        self.assertIn("speakers", lines[-1])


if __name__ == "__main__":
    unittest.main()
