"""The folders of each program are layers, and a file may include only from
its own layer or one below it. The two programs share no code. A backend of a
seam lives in a folder of its own below the seam's folder and ranks with it:
its files may include the seam and what lies below, and nothing outside the
backend includes them, except that tests and benchmarks include the fake.
This reads every source file's project includes and fails on any that breaks
these rules."""

import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Each program's folders, top first.
LAYERS = {
    "voxtrail": ["voxtrail/cli", "voxtrail/detection", "voxtrail/accessibility", "voxtrail/system"],
    "earsentry": ["earsentry", "earsentry/monitor", "earsentry/platform"],
}
# The backends of each seam, each a folder of the seam's own.
BACKENDS = [
    "voxtrail/accessibility/atspi",
    "voxtrail/accessibility/macos",
    "voxtrail/accessibility/fake",
    "earsentry/platform/pulse",
    "earsentry/platform/macos",
    "earsentry/platform/fake",
]
INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".h", ".mm")
# Files that are built into test and benchmark binaries only.
TEST_FILE = re.compile(r"_(test|testsupport|bench|fuzz)\.(cpp|h|mm)$")


def within(path, folder):
    return path == folder or path.startswith(folder + "/")


def layerOf(path):
    """(program, rank) of a path inside the tree, rank 0 at the top; the
    deepest folder that matches wins, so a backend ranks with its seam."""
    best = None
    for program, folders in LAYERS.items():
        for rank, folder in enumerate(folders):
            if within(path, folder):
                if best is None or len(folder) > len(best[2]):
                    best = (program, rank, folder)
    return None if best is None else best[:2]


def backendOf(path):
    return next((b for b in BACKENDS if within(path, b)), None)


def violation(path, target):
    """Why the include of `target` by `path` breaks the layering, or None."""
    here, there = layerOf(path), layerOf(target)
    if here is None or there is None:
        return None  # outside the programs, or a library header
    if here[0] != there[0]:
        return "the two programs share no code"
    if there[1] < here[1]:
        return "an include runs upwards"
    backend = backendOf(target)
    if backend and backendOf(path) != backend:
        if not (backend.endswith("/fake") and TEST_FILE.search(path)):
            return "only its own backend includes a backend's file"
    return None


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
    def test_the_rules(self):
        cases = [
            ("voxtrail/detection/speakers.cpp", "voxtrail/accessibility/ax.h", None),
            ("voxtrail/accessibility/node.cpp", "voxtrail/detection/speakers.h", "upwards"),
            ("voxtrail/cli/cli.cpp", "earsentry/platform/platform.h", "share no code"),
            ("earsentry/main.cpp", "voxtrail/system/output.h", "share no code"),
            ("voxtrail/accessibility/atspi/read_linux.cpp", "voxtrail/accessibility/ax.h", None),
            ("voxtrail/accessibility/atspi/read_linux.cpp",
             "voxtrail/accessibility/atspi/ax_linux.h", None),
            ("voxtrail/accessibility/atspi/read_linux.cpp", "voxtrail/system/system.h", None),
            ("voxtrail/accessibility/atspi/read_linux.cpp", "voxtrail/detection/text.h", "upwards"),
            ("voxtrail/accessibility/node.cpp", "voxtrail/accessibility/atspi/ax_linux.h",
             "own backend"),
            ("voxtrail/detection/speakers.cpp", "voxtrail/accessibility/atspi/ax_linux.h",
             "own backend"),
            ("voxtrail/accessibility/macos/ax_macos.mm",
             "voxtrail/accessibility/atspi/ax_linux.h", "own backend"),
            ("voxtrail/detection/speakers_test.cpp", "voxtrail/accessibility/fake/ax_fake.h", None),
            ("voxtrail/detection/speakers.cpp", "voxtrail/accessibility/fake/ax_fake.h",
             "own backend"),
            ("earsentry/monitor/monitor_test.cpp", "earsentry/platform/fake/platform_fake.h", None),
            ("earsentry/monitor/monitor.cpp", "earsentry/platform/pulse/audio_linux.h",
             "own backend"),
        ]
        for path, target, why in cases:
            with self.subTest(path=path, include=target):
                found = violation(path, target)
                if why is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertIn(why, found)

    def test_every_folder_has_a_layer(self):
        for program in LAYERS:
            for folder, _, files in os.walk(os.path.join(ROOT, program)):
                if any(n.endswith(SOURCE_SUFFIXES) for n in files):
                    rel = os.path.relpath(folder, ROOT)
                    self.assertIsNotNone(layerOf(rel + "/x"), f"{rel} is in no layer")

    def test_every_backend_folder_exists(self):
        for backend in BACKENDS:
            self.assertTrue(os.path.isdir(os.path.join(ROOT, backend)), backend)

    def test_includes_follow_the_layers(self):
        seen = 0
        for path, target in includes():
            if "/" not in target:
                continue  # a system or library header
            if layerOf(target) is None:
                continue  # a library header such as "unicode/ubrk.h"
            seen += 1
            with self.subTest(path=path, include=target):
                self.assertIsNone(violation(path, target))
        self.assertGreater(seen, 0)


if __name__ == "__main__":
    unittest.main()
