#!/usr/bin/python3
"""The meeting window as a web page (fixture_page.html) in Firefox.

It starts Debian's firefox-esr on the page as a user's menu does, with no
accessibility switch or variable of its own (the desktop's accessibility
switch is what turns the browser's accessibility on), in a new empty profile,
and drives the page over the browser's remote protocol (Marionette, on a
local port of its own). It takes the same commands on its standard input as
fixture_chromium.py, one a line:

  speak <text>   sets the label of the changing element ("bob-label")
  move <i>       moves the speaking label to participant tile i (--tiles)
  add <text>     adds a tile with that label ("tile-added") at the end of the stage
  remove         removes the tiles added
  quit           ends the browser

It writes "ready" on standard output once the page is loaded, and "ok" after
each command the page has carried out. The browser ends with this program:
on "quit", at the end of standard input, on SIGTERM, and (through the
parent-death signal) when this program is killed.
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import time

from page_fixture import (LOAD_TIMEOUT, addPageArguments, endBrowser, inTemporaryHome, pageUrl, serveCommands,
                          waitForPage)

FIREFOX = "/usr/bin/firefox-esr"
CALL_TIMEOUT = 30.0
PR_SET_PDEATHSIG = 1

# A profile that asks nothing and fetches nothing, and opens the remote
# protocol on the port given.
PREFERENCES = """\
user_pref("marionette.port", {port});
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
"""


def freePort():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def dieWithParent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def startBrowser(home, temporary, port):
    profile = os.path.join(home, "profile")
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write(PREFERENCES.format(port=port))
    env = dict(os.environ, TMPDIR=temporary, MOZ_CRASHREPORTER_DISABLE="1")
    args = [FIREFOX, "--marionette", "--no-remote", "--new-instance", "--profile", profile,
            "--width", "900", "--height", "700", "about:blank"]
    return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            preexec_fn=dieWithParent)


def connect(port):
    deadline = time.monotonic() + LOAD_TIMEOUT
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)
            remote = {"socket": conn, "buffer": b"", "next": 1}
            receive(remote)  # the greeting
            return remote
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError("the browser opened no remote protocol")
            time.sleep(0.2)


def receive(remote):
    """One message: its length in digits, a colon, then that many bytes."""
    while b":" not in remote["buffer"]:
        chunk = remote["socket"].recv(65536)
        if not chunk:
            raise RuntimeError("the browser closed its remote protocol")
        remote["buffer"] += chunk
    length, _, rest = remote["buffer"].partition(b":")
    while len(rest) < int(length):
        chunk = remote["socket"].recv(65536)
        if not chunk:
            raise RuntimeError("the browser closed its remote protocol")
        rest += chunk
    remote["buffer"] = rest[int(length):]
    return json.loads(rest[:int(length)])


def call(remote, command, params=None):
    ident = remote["next"]
    remote["next"] += 1
    body = json.dumps([0, ident, command, params or {}]).encode()
    remote["socket"].sendall(str(len(body)).encode() + b":" + body)
    while True:
        answer = receive(remote)
        if answer[0] == 1 and answer[1] == ident:
            if answer[2]:
                raise RuntimeError(f"{command}: {answer[2]}")
            return answer[3]


def evaluate(remote, expression):
    return call(remote, "WebDriver:ExecuteScript", {"script": f"return {expression};", "args": []}).get("value")


def run(args, home, temporary):
    port = freePort()
    browser = startBrowser(home, temporary, port)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        remote = connect(port)
        call(remote, "WebDriver:NewSession", {"capabilities": {}})
        call(remote, "WebDriver:Navigate", {"url": pageUrl(args.big, args.tiles, args.chat)})
        waitForPage(lambda expression: evaluate(remote, expression))
        serveCommands(lambda expression: evaluate(remote, expression))
    finally:
        endBrowser(browser)


def main():
    parser = argparse.ArgumentParser()
    addPageArguments(parser)
    args = parser.parse_args()
    inTemporaryHome("firefox-", lambda home, temporary: run(args, home, temporary))


if __name__ == "__main__":
    main()
