"""voxtrail on widgets of real applications whose trees differ from a box of
labels (tests/fixture_widgets.py): a GTK 3 stack, which lists only its
visible page while the page reports its place among all pages; a tree view's
cells; a Qt Quick text field, whose text has no EditableText interface; and a
spreadsheet's cell whose text is in its Text interface while its Value says 0
(tests/fixture_rogue.py's "sheet")."""

import json
import os
import subprocess
import sys
import time
import unittest

import a11y_session as a11y
import atspi_test
import hostile_test

VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
WIDGETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture_widgets.py")
# Each window's speakers, as voxtrail prints them.
KITS = {
    "gtk3": [{"id": "Dave", "speaker": "Dave"}, {"id": "Frank", "speaker": "Frank"}],
    "quick": [{"id": "Erin", "speaker": "Erin"}],
}
# A shallow dump reads the stack's page by its own request rather than with
# the level that a full dump prepares at once.
DUMP_CASES = [(None, None), (4, 50000)]
DUMP_PAUSE_S = 0.5


def startWidgets(s, kit):
    app = subprocess.Popen([sys.executable, WIDGETS, "--toolkit", kit], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=s.env, text=True)
    s.fixtures.append(app)
    if a11y.readLine(app.stdout, a11y.START_TIMEOUT) != "ready\n":
        raise RuntimeError(f"the {kit} widgets did not start")
    if not a11y.waitUntil(lambda: app.pid in a11y.registeredPids(s), a11y.START_TIMEOUT):
        raise RuntimeError(f"the {kit} widgets did not register")
    return app


def firstSpeakers(s, name):
    watch, lines = atspi_test.startWatch(s, name)
    try:
        found = atspi_test.nextSpeakers(lines, 1)
        return found[0][1] if found else None
    finally:
        a11y.endProcess(watch)


@unittest.skipUnless(VOXTRAIL, "VOXTRAIL_BIN is not set")
class WidgetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = a11y.startSession()
        try:
            cls.apps = {kit: startWidgets(cls.s, kit) for kit in KITS}
            cls.sheet = hostile_test.startRogue(cls.s, "sheet")
        except BaseException:
            a11y.stopSession(cls.s)
            raise

    @classmethod
    def tearDownClass(cls):
        a11y.stopSession(cls.s)

    def test_dump_equals_an_independent_pyatspi_reading(self):
        for kit in KITS:
            for depth, nodes in DUMP_CASES:
                with self.subTest(toolkit=kit, depth=depth):
                    name = "widgetfixture-" + kit
                    args = [str(depth), str(nodes)] if depth is not None else []
                    expected = a11y.pyatspiDump(self.s, name, *([depth, nodes] if depth else []))
                    # GTK lays the window out once more after it is shown.
                    deadline = time.monotonic() + atspi_test.WAIT_S
                    while True:
                        status, out, err = atspi_test.runVoxtrail(self.s.env, "dump", name, *args)
                        self.assertEqual((status, err), (0, ""))
                        if json.loads(out) == expected or time.monotonic() >= deadline:
                            break
                        time.sleep(DUMP_PAUSE_S)
                        expected = a11y.pyatspiDump(self.s, name, *([depth, nodes] if depth else []))
                    self.assertEqual(json.loads(out), expected)

    def test_a_watch_names_the_speakers_that_the_widgets_show(self):
        for kit, speakers in list(KITS.items()) + [("sheet", None)]:
            with self.subTest(toolkit=kit):
                if kit == "sheet":
                    name = hostile_test.NAME
                    speakers = [{"id": "Dave", "speaker": "Dave"}, {"id": "Mallory", "speaker": "Mallory"}]
                else:
                    name = "widgetfixture-" + kit
                self.assertEqual(firstSpeakers(self.s, name), speakers)

    def test_a_cell_is_dumped_with_its_text(self):
        status, out, err = atspi_test.runVoxtrail(self.s.env, "dump", hostile_test.NAME)
        self.assertEqual(status, 0, err)
        cells = [n for w in json.loads(out)["windows"] for n in atspi_test.walk(w) if n.get("role") == "AXCell"]
        self.assertEqual([c.get("value") for c in cells], ["Dave is speaking"])


if __name__ == "__main__":
    unittest.main()
