#!/usr/bin/python3
"""The meeting window as a web page (fixture_page.html) in Chromium.

It starts the browser on the page as a user's menu does, with no
accessibility switch or variable of its own (the desktop's accessibility
switch is what turns the browser's accessibility on), in a new empty profile,
and drives the page over the browser's debugging pipe. With --flagged it
starts the browser with its accessibility forced on instead
(--force-renderer-accessibility and ACCESSIBILITY_ENABLED=1), for comparing
the two. It takes the same commands on its standard input as the other
meeting windows, one a line:

  speak <text>   sets the label of the changing element ("bob-label")
  move <i>       moves the speaking label to participant tile i (--tiles)
  add <text>     adds a tile with that label ("tile-added") at the end of the stage
  remove         removes the tiles added
  reload         loads the page anew, as a meeting client that navigates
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
import select
import signal
import subprocess
import sys
import time

from page_fixture import (LOAD_TIMEOUT, PAGE_READY, addPageArguments, endBrowser, inTemporaryHome, pageUrl,
                          serveCommands, waitForPage)

CHROMIUM = "/usr/bin/chromium"
# The browser reads the debugging protocol from this descriptor and writes its
# answers to the next one.
PIPE_IN_FD = 3
PIPE_OUT_FD = 4
CALL_TIMEOUT = 30.0
PR_SET_PDEATHSIG = 1

# What forces the browser's accessibility on, whatever the desktop says.
FORCED_FLAG = "--force-renderer-accessibility"
FORCED_ENV = {"ACCESSIBILITY_ENABLED": "1"}
FLAGS = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-features=Translate,MediaRouter,OptimizationHints",
    "--password-store=basic",
    "--use-mock-keychain",
    "--remote-debugging-pipe",
    "--window-size=900,700",
    "--window-position=0,0",
]


def placePipes(toBrowser, fromBrowser):
    """In the browser's process before exec: the protocol pipe ends on the
    descriptors the browser expects, and death with this program."""
    high = [os.dup(toBrowser), os.dup(fromBrowser)]
    os.dup2(high[0], PIPE_IN_FD)
    os.dup2(high[1], PIPE_OUT_FD)
    for fd in high:
        os.close(fd)
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def startBrowser(big, home, temporary, flagged=False, tiles=0, chat=0):
    """Starts the browser with its profile in `home` and its temporary files
    (such as the directory of its single-instance socket, which it leaves
    behind when it is ended) in `temporary`, directories of this program's
    own. Its standard error is this program's."""
    toBrowserR, toBrowserW = os.pipe()
    fromBrowserR, fromBrowserW = os.pipe()
    url = pageUrl(big, tiles, chat)
    profile = os.path.join(home, "profile")
    os.makedirs(profile)
    env = dict(os.environ, TMPDIR=temporary, **(FORCED_ENV if flagged else {}))
    args = [CHROMIUM, *([FORCED_FLAG] if flagged else []), *FLAGS, f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # the browser's sandbox refuses to run as root
    browser = subprocess.Popen(args + [url], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               pass_fds=(PIPE_IN_FD, PIPE_OUT_FD),
                               preexec_fn=lambda: placePipes(toBrowserR, fromBrowserW))
    os.close(toBrowserR)
    os.close(fromBrowserW)
    return browser, {"out": toBrowserW, "in": fromBrowserR, "buffer": b"", "next": 1, "session": None}


def call(pipe, method, params=None, timeout=CALL_TIMEOUT):
    """Sends one protocol request and returns its answer; events in between
    are dropped."""
    ident = pipe["next"]
    pipe["next"] += 1
    message = {"id": ident, "method": method, "params": params or {}}
    if pipe["session"] and not method.startswith("Target."):
        message["sessionId"] = pipe["session"]
    os.write(pipe["out"], json.dumps(message).encode() + b"\0")
    deadline = time.monotonic() + timeout
    while True:
        while b"\0" in pipe["buffer"]:
            raw, _, pipe["buffer"] = pipe["buffer"].partition(b"\0")
            answer = json.loads(raw)
            if answer.get("id") == ident:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe["in"]], [], [], left)[0]:
            raise TimeoutError(f"no answer to {method}")
        chunk = os.read(pipe["in"], 65536)
        if not chunk:
            raise RuntimeError("the browser closed its debugging pipe")
        pipe["buffer"] += chunk


def evaluate(pipe, expression):
    result = call(pipe, "Runtime.evaluate", {"expression": expression, "returnByValue": True})
    if "exceptionDetails" in result:
        raise RuntimeError(f"the page failed: {result['exceptionDetails']}")
    return result["result"].get("value")


def attachToPage(pipe):
    deadline = time.monotonic() + LOAD_TIMEOUT
    while time.monotonic() < deadline:
        pages = [t for t in call(pipe, "Target.getTargets")["targetInfos"] if t["type"] == "page"]
        if pages:
            pipe["session"] = call(pipe, "Target.attachToTarget",
                                   {"targetId": pages[0]["targetId"], "flatten": True})["sessionId"]
            return
        time.sleep(0.1)
    raise TimeoutError("the browser opened no page")


def run(args, home, temporary):
    browser, pipe = startBrowser(args.big, home, temporary, args.flagged, args.tiles, args.chat)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    def other(verb, rest):
        if verb == "reload":
            # The old page is marked, so that the wait ends with the new
            # one; the browser reloads on its own protocol command, as a
            # reload from the page itself could end the page before it
            # answered. The old page may go away while it is asked.
            evaluate(pipe, "window.stale = true")
            call(pipe, "Page.reload")
            waitForPage(lambda expression: evaluate(pipe, expression), "!window.stale && " + PAGE_READY,
                        RuntimeError)

    try:
        attachToPage(pipe)
        waitForPage(lambda expression: evaluate(pipe, expression))
        serveCommands(lambda expression: evaluate(pipe, expression), other)
    finally:
        endBrowser(browser)


def main():
    parser = argparse.ArgumentParser()
    addPageArguments(parser)
    parser.add_argument("--flagged", action="store_true", help="force the browser's accessibility on")
    args = parser.parse_args()
    inTemporaryHome("chromium-", lambda home, temporary: run(args, home, temporary))


if __name__ == "__main__":
    main()
