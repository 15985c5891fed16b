"""What the two browser fixtures (fixture_chromium.py, fixture_firefox.py)
share: the meeting page's address with its size arguments, the page's own
functions that the commands call, and ending the browser."""

import json
import os
import subprocess
import urllib.parse

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture_page.html")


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
    if verb == "remove":
        return "removeTiles()"
    return None


def endBrowser(browser):
    if browser.poll() is None:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
