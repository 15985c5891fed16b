"""What the two browser fixtures (fixture_chromium.py, fixture_firefox.py)
share: the meeting page's address with its size arguments, the wait for the
page, the commands and the page's own functions that they call, the
temporary home of the browser, and ending the browser."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture_page.html")
LOAD_TIMEOUT = 90.0
# The longest path a Unix socket's address holds (sun_path, less its NUL),
# and what a browser puts below its TMPDIR for its single-instance socket.
SOCKET_PATH_MAX = 107
SOCKET_TAIL = "/.org.chromium.Chromium.XXXXXX/SingletonSocket"
# The page has loaded and its functions are there.
PAGE_READY = "document.readyState === 'complete' && typeof speak === 'function'"


def addPageArguments(parser):
    parser.add_argument("--big", type=int, default=0, help="add about this many extra elements")
    parser.add_argument("--tiles", type=int, default=0, help="participant tiles with two buttons each")
    parser.add_argument("--chat", type=int, default=0, help="chat messages below the tiles")


def pageUrl(big=0, tiles=0, chat=0):
    query = urllib.parse.urlencode({k: v for k, v in (("big", big), ("tiles", tiles), ("chat", chat)) if v})
    return "file://" + urllib.parse.quote(PAGE) + (f"?{query}" if query else "")


def pageCall(verb, rest):
    """The page's expression that carries out a command, or None for a
    command that is not the page's."""
    if verb == "speak":
        return f"speak({json.dumps(rest)})"
    if verb == "move":
        return f"move({int(rest)})"
    if verb == "add":
        return f"addTile({json.dumps(rest)})"
    if verb == "addtext":
        return f"addText({json.dumps(rest)})"
    if verb == "remove":
        return "removeTiles()"
    return None


def waitForPage(evaluate, ready=PAGE_READY, passing=()):
    """Waits until the page's expression `ready` holds; errors of the kinds
    in `passing` count as not yet."""
    deadline = time.monotonic() + LOAD_TIMEOUT
    while time.monotonic() < deadline:
        try:
            if evaluate(ready):
                return
        except passing:
            pass
        time.sleep(0.1)
    raise TimeoutError("the page did not load")


def serveCommands(evaluate, other=lambda verb, rest: None):
    """Says "ready", then carries out the commands of standard input until
    "quit" or its end, each answered by "ok"; a command that is not the
    page's goes to `other`."""
    print("ready", flush=True)
    for line in sys.stdin:
        verb, _, rest = line.rstrip("\n").partition(" ")
        if expression := pageCall(verb, rest):
            evaluate(expression)
        elif verb == "quit":
            break
        else:
            other(verb, rest)
        print("ok", flush=True)


def shortTemporaryBase():
    """Where the browser's temporary folder goes: the system's temporary
    folder while a socket below it fits in a socket address, else /tmp. Its
    single-instance socket is ".org.chromium.Chromium.XXXXXX/SingletonSocket"
    below its TMPDIR, and a longer path makes it give up at start."""
    base = tempfile.gettempdir()
    if len(base) + len("/browser-XXXXXXXX") + len(SOCKET_TAIL) > SOCKET_PATH_MAX:
        return "/tmp"
    return base


def inTemporaryHome(prefix, run):
    """Calls `run` with a folder of its own under HOME, and a short one for
    the browser's temporary files (its TMPDIR), both removed afterwards."""
    home = tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("HOME"))
    try:
        temporary = tempfile.mkdtemp(prefix="browser-", dir=shortTemporaryBase())
        try:
            run(home, temporary)
        finally:
            shutil.rmtree(temporary, ignore_errors=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def endBrowser(browser):
    if browser.poll() is None:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
