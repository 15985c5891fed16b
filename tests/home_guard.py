"""The tests' stand-in for the caller's home folder. CTest runs every
process-level test and the package test with HOME and the XDG folders
pointing into one empty folder of the build tree: "prepare" makes it empty
before the first of them, and "check" fails, naming what it finds, when any
of them left something there after the last. A test touches nothing of the
user's: what it needs of a home (a session's settings, an audio server's
cookie) it keeps in a folder of its own, which it removes.

    home_guard.py prepare|check <folder>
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


def main(argv):
    if len(argv) != 3 or argv[1] not in ("prepare", "check"):
        sys.exit(__doc__)
    folder = argv[2]
    if argv[1] == "prepare":
        prepare(folder)
        return 0
    if not os.path.isdir(folder):
        print(f"{folder} is gone: a test removed the home folder it was given")
        return 1
    found = leftovers(folder)
    if found:
        print(f"the tests wrote under their HOME ({folder}), which stands for the caller's:")
        for path in found:
            print("   ", path)
        return 1
    print(f"nothing written under {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
