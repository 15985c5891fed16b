"""The folders of each program are layers, and a file may include only from
its own layer or one below it. The two programs share no code. This reads
every source file's project includes and fails on any that runs upwards or
across."""

import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Each program's folders, top first.
LAYERS = {
    "voxtrail": ["voxtrail/cli", "voxtrail/detection", "voxtrail/accessibility", "voxtrail/system"],
    "earsentry": ["earsentry", "earsentry/monitor", "earsentry/platform"],
}
INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".h", ".mm")


def layerOf(path):
    """(program, rank) of a path inside the tree, rank 0 at the top; the
    deepest folder that matches wins."""
    best = None
    for program, folders in LAYERS.items():
        for rank, folder in enumerate(folders):
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > len(best[2]):
                    best = (program, rank, folder)
    return None if best is None else best[:2]


def includes():
    """(including file, included file) for every project include."""
    for program in LAYERS:
        for folder, _, files in os.walk(os.path.join(ROOT, program)):
            for name in files:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), ROOT)
                with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                    for target in INCLUDE.findall(f.read()):
                        yield path, target


class LayersTest(unittest.TestCase):
    def test_every_folder_has_a_layer(self):
        for program in LAYERS:
            for folder, _, files in os.walk(os.path.join(ROOT, program)):
                if any(n.endswith(SOURCE_SUFFIXES) for n in files):
                    rel = os.path.relpath(folder, ROOT)
                    self.assertIsNotNone(layerOf(rel + "/x"), f"{rel} is in no layer")

    def test_includes_run_only_downwards(self):
        seen = 0
        for path, target in includes():
            if "/" not in target:
                continue  # a system or library header
            here, there = layerOf(path), layerOf(target)
            if there is None:
                continue  # a library header such as "unicode/ubrk.h"
            seen += 1
            with self.subTest(path=path, include=target):
                self.assertEqual(here[0], there[0], "the two programs share no code")
                self.assertGreaterEqual(there[1], here[1], "an include runs upwards")
        self.assertGreater(seen, 0)


if __name__ == "__main__":
    unittest.main()
