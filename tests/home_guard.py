"""The tests' stand-ins for the caller's home folder and temporary folder.
CTest runs every process-level test and the package test with HOME and the
XDG folders pointing into one empty folder of the build tree and TMPDIR
into another: "prepare" makes them empty before the first of them, and
"check" fails, naming what it finds, when any of them left something there
after the last. A test touches nothing of the user's: what it needs of a
home (a session's settings, an audio server's cookie) or of a temporary
folder it keeps in a folder of its own, which it removes; a tool that
leaves its temporary files behind (lintian) gets a TMPDIR of the test's own.

    home_guard.py prepare|check <folder>...
"""

import os
import shutil
import sys


def prepare(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def leftovers(folder):
    found = []
    for top, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(top, name), folder) for name in dirs + files]
    return sorted(found)


def check(folder):
    if not os.path.isdir(folder):
        print(f"{folder} is gone: a test removed the folder it was given")
        return False
    found = leftovers(folder)
    if found:
        print(f"the tests left these in {folder}, which stands for the caller's HOME or TMPDIR:")
        for path in found:
            print("   ", path)
        return False
    print(f"nothing left in {folder}")
    return True


def main(argv):
    if len(argv) < 3 or argv[1] not in ("prepare", "check"):
        sys.exit(__doc__)
    if argv[1] == "prepare":
        for folder in argv[2:]:
            prepare(folder)
        return 0
    results = [check(folder) for folder in argv[2:]]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
