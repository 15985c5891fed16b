"""The documents as a reader takes them in: no line of prose longer than a
paragraph needs, and every link to another file of the tree leading to a
file that is there (the documents were split into README.md, HACKING.md
and docs/, and point at one another)."""

import glob
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, ".."))
DOCUMENTS = sorted([os.path.join(TOP, name) for name in ("README.md", "HACKING.md", "CHANGELOG.md")]
                   + glob.glob(os.path.join(TOP, "docs", "*.md")))
# A paragraph longer than this is a wall: split it where its thought turns.
LONGEST_LINE = 700
LINK = re.compile(r"\]\(([^)\s]+)\)")


class DocumentsTest(unittest.TestCase):
    def test_lines_of_prose_are_short(self):
        for path in DOCUMENTS:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            long = [(number, len(line)) for number, line in enumerate(lines, 1)
                    if len(line) > LONGEST_LINE and not line.startswith("|")]
            with self.subTest(document=os.path.relpath(path, TOP)):
                self.assertEqual(long, [], "(line, length) of lines of prose too long")

    def test_links_into_the_tree_lead_to_files(self):
        for path in DOCUMENTS:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            broken = [target for target in LINK.findall(text)
                      if "://" not in target and not target.startswith("#")
                      and not os.path.exists(os.path.join(os.path.dirname(path), target.split("#", 1)[0]))]
            with self.subTest(document=os.path.relpath(path, TOP)):
                self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main()
