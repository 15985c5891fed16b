"""The installation and the Debian package of a build tree: `cmake --install`
puts both programs under bin/, and CPack builds a package whose programs are
stripped, whose dependencies name the libraries they link, and whose programs
run from where the package put them.

Run by CTest as the test "package" (label "package"), with BUILD_DIR,
PACKAGE_NAME and PACKAGE_VERSION from CMake."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "")
PACKAGE_NAME = os.environ.get("PACKAGE_NAME", "voxtrail-earsentry")
PACKAGE_VERSION = os.environ.get("PACKAGE_VERSION", "")
PROGRAMS = ("voxtrail", "earsentry")
# Packages that the programs' shared libraries belong to on Debian 12; each
# must be a dependency of the package. ICU's package carries its version in
# its name (libicu72), so it is matched by its stem.
LINKED = ("libc6", "libstdc\\+\\+6", "libgcc-s1", "libicu[0-9]+", "libglib2\\.0-0", "libatspi2\\.0-0",
          "libpulse0", "libpulse-mainloop-glib0")
HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "schema")
SCHEMAS = sorted(f for f in os.listdir(SCHEMA_DIR) if f.endswith(".schema.json"))
USAGE = (b"[voxtrail] usage: voxtrail trust | prompt | dump <bundleId> [maxDepth] [maxNodes]"
         b" | watch <bundleId> [intervalMs]\n")


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=300, **kwargs).stdout


def sectionsOf(path):
    """The ELF section names of a binary, as readelf lists them."""
    out = run("readelf", "-S", "-W", path)
    return set(re.findall(r"\]\s+(\.\S+)", out))


def dependencyNames(depends):
    """The package names of a Depends field, alternatives included."""
    return [re.sub(r"\s*\(.*\)", "", alt).strip() for part in depends.split(",") for alt in part.split("|")]


@unittest.skipUnless(BUILD_DIR, "BUILD_DIR is not set")
class PackageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="voxtrail-package-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def assertStripped(self, path):
        sections = sectionsOf(path)
        self.assertIn(".text", sections, path)
        self.assertNotIn(".symtab", sections, path)
        self.assertFalse([s for s in sections if s.startswith(".debug")], path)

    def assertRuns(self, bindir):
        voxtrail = subprocess.run([os.path.join(bindir, "voxtrail")], capture_output=True, timeout=30)
        self.assertEqual((voxtrail.returncode, voxtrail.stdout, voxtrail.stderr), (64, b"", USAGE))
        # With no audio server to reach, earsentry writes its idle line and
        # ends when its standard input, a pipe, is closed.
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.tmp, "no-server"))
        earsentry = subprocess.run([os.path.join(bindir, "earsentry")], input=b"", capture_output=True,
                                   timeout=30, env=env)
        self.assertEqual((earsentry.returncode, earsentry.stdout), (0, b'{"active":false,"apps":[]}\n'))

    def test_cmake_install_puts_both_programs_under_bin(self):
        prefix = os.path.join(self.tmp, "prefix")
        run("cmake", "--install", BUILD_DIR, "--prefix", prefix, "--strip")
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "bin"))), sorted(PROGRAMS))
        for program in PROGRAMS:
            self.assertStripped(os.path.join(prefix, "bin", program))
        self.assertTrue(os.path.exists(os.path.join(prefix, "share", PACKAGE_NAME, "schema",
                                                    "earsentry-snapshot.schema.json")))
        self.assertRuns(os.path.join(prefix, "bin"))

    def test_debian_package(self):
        run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", self.tmp)
        debs = [f for f in os.listdir(self.tmp) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(self.tmp))
        deb = os.path.join(self.tmp, debs[0])
        self.assertTrue(debs[0].startswith(f"{PACKAGE_NAME}_{PACKAGE_VERSION}_"), debs[0])

        fields = {name: run("dpkg-deb", "-f", deb, name).strip() for name in ("Package", "Version", "Depends", "Maintainer")}
        self.assertEqual(fields["Package"], PACKAGE_NAME)
        self.assertEqual(fields["Version"], PACKAGE_VERSION)
        names = dependencyNames(fields["Depends"])
        for pattern in LINKED:
            with self.subTest(dependency=pattern):
                self.assertTrue(any(re.fullmatch(pattern, n) for n in names), fields["Depends"])

        contents = run("dpkg-deb", "-c", deb)
        files = [line.split()[-1] for line in contents.splitlines() if not line.startswith("d")]
        self.assertEqual(sorted(f for f in files if f.startswith("./usr/bin/")),
                         sorted(f"./usr/bin/{p}" for p in PROGRAMS))
        schemaDir = f"./usr/share/{PACKAGE_NAME}/schema/"
        self.assertEqual(sorted(f[len(schemaDir):] for f in files if f.startswith(schemaDir)), SCHEMAS)
        self.assertIn(f"./usr/share/doc/{PACKAGE_NAME}/README.md", files)
        self.assertIn(f"./usr/share/doc/{PACKAGE_NAME}/linux.md", files)
        self.assertEqual(fields["Maintainer"], "The voxtrail and earsentry authors")

        root = os.path.join(self.tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        for program in PROGRAMS:
            self.assertStripped(os.path.join(root, "usr", "bin", program))
        self.assertRuns(os.path.join(root, "usr", "bin"))
        self.assertCopyright(os.path.join(root, "usr", "share", "doc", PACKAGE_NAME, "copyright"))

    def assertCopyright(self, path):
        """Debian's machine-readable form: header and file paragraphs of
        "Field: value" lines, a continuation line starts with a blank, an
        empty line inside a field is " .", and the licence text is LICENSE's."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        paragraphs = [p.splitlines() for p in text.strip("\n").split("\n\n")]
        self.assertEqual(paragraphs[0][0],
                         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        fields = {}
        for paragraph in paragraphs:
            for line in paragraph:
                if line.startswith(" "):
                    fields[name] += "\n" + ("" if line == " ." else line[1:])
                else:
                    name, _, value = line.partition(": ")
                    self.assertNotIn(name, fields, line)
                    fields[name] = value
        self.assertEqual(fields["Files"], "*")
        self.assertEqual(fields["Copyright"], "2026 The voxtrail and earsentry authors")
        with open(os.path.join(HERE, "..", "LICENSE"), encoding="utf-8") as f:
            licence = f.read()
        self.assertTrue(fields["License"].startswith("Expat\nPermission is hereby granted"), fields["License"])
        self.assertEqual(fields["License"].split("\n", 1)[1], licence.split("\n\n", 2)[2].strip())


if __name__ == "__main__":
    unittest.main()
