"""Process-level tests of voxtrail's command line: exact bytes and statuses.

The binary runs without any session or accessibility bus in its environment,
so the Linux backend answers that the permission is missing without starting
anything; every answer below is therefore deterministic.
"""

import os
import re
import subprocess
import unittest

import schema_check

HERE = os.path.dirname(os.path.abspath(__file__))
VOXTRAIL = os.environ.get("VOXTRAIL_BIN", os.path.join(HERE, "..", "build", "voxtrail", "voxtrail"))
USAGE = (b"usage: voxtrail trust | prompt | list | dump <bundleId> [maxDepth] [maxNodes]"
         b" | watch <bundleId> [intervalMs] [--every-poll]")
MISSING_BUNDLE_ID = b'{"error":"missing-bundle-id"}\n'
NOT_TRUSTED = b'{"error":"not-trusted"}\n'
UNTRUSTED_ANSWER = b'{"trusted":false}\n'
NO_BUS = (b"[voxtrail] not trusted: no session bus in the environment (DBUS_SESSION_BUS_ADDRESS"
          b" and AT_SPI_BUS_ADDRESS are unset): run inside the desktop session\n")

# (arguments after the program path, standard output, standard error, status)
CASES = [
    ([], b"", b"[voxtrail] " + USAGE + b"\n", 64),
    (["Trust"], b"", b"[voxtrail] unknown mode Trust\n", 64),
    ([""], b"", b"[voxtrail] unknown mode \n", 64),
    (["trust "], b"", b"[voxtrail] unknown mode trust \n", 64),
    (["WATCH", "x"], b"", b"[voxtrail] unknown mode WATCH\n", 64),
    (["unknown mode", "a/b"], b"", b"[voxtrail] unknown mode unknown mode\n", 64),
    (["trust"], UNTRUSTED_ANSWER, NO_BUS, 0),
    (["trust", "extra", "dump", ""], UNTRUSTED_ANSWER, NO_BUS, 0),
    (["prompt", "extra"], UNTRUSTED_ANSWER, NO_BUS, 0),
    (["dump"], MISSING_BUNDLE_ID, b"", 64),
    (["watch"], MISSING_BUNDLE_ID, b"", 64),
    (["dump", "com.example.app"], NOT_TRUSTED, NO_BUS, 2),
    (["dump", ""], NOT_TRUSTED, NO_BUS, 2),
    (["dump", "x", "abc", "-1"], NOT_TRUSTED, NO_BUS, 2),
    (["watch", "com.example.app", "100"], NOT_TRUSTED, NO_BUS, 2),
    (["list"], NOT_TRUSTED, NO_BUS, 2),
]


# Options for a person at a terminal: plain text on standard output, status 0.
# Anything after them is ignored, and a misspelt option is an unknown mode.
OPTION_CASES = [
    (["--version"], rb"voxtrail \d+\.\d+\.\d+\n"),
    (["--version", "trust"], rb"voxtrail \d+\.\d+\.\d+\n"),
    (["--help"], re.escape(b"usage: voxtrail trust | prompt | list | dump") + rb"[^\n]*\n(.*\n)+"),
]


def environment_without_buses():
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    return env


def run_voxtrail(arguments, json_lines=True):
    result = subprocess.run([VOXTRAIL, *arguments], stdin=subprocess.DEVNULL,
                            capture_output=True, env=environment_without_buses(),
                            timeout=30, check=False)
    if json_lines:
        schema_check.voxtrailOutput(result.stdout)
    for line in result.stderr.splitlines():
        schema_check.voxtrailLogLine(line)
    return result


class CommandLineTest(unittest.TestCase):
    def test_outputs_and_statuses(self):
        for arguments, stdout, stderr, status in CASES:
            with self.subTest(arguments=arguments):
                result = run_voxtrail(arguments)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, stderr)
                self.assertEqual(result.returncode, status)

    def test_help_and_version(self):
        for arguments, pattern in OPTION_CASES:
            with self.subTest(arguments=arguments):
                result = run_voxtrail(arguments, json_lines=False)
                self.assertRegex(result.stdout, b"\\A" + pattern + b"\\Z")
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
        result = run_voxtrail(["-version"])
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"", b"[voxtrail] unknown mode -version\n", 64))


if __name__ == "__main__":
    unittest.main()
