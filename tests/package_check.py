"""The installation and the Debian package of a build tree: `cmake --install`
puts both programs under bin/ and their manual pages where man finds them,
and its uninstall script takes all of it away again; CPack builds a package
whose programs are stripped, whose dependencies name the libraries they
link, whose programs run and whose manual pages read from where the package
put them, which carries the changelog, and on which lintian finds nothing to
report.

Neither leaves a trace in the build tree: the install_manifest.txt that
`cmake --install` and CPack write there, and the uninstall_manifest.txt that
`cmake --install` writes, are put back as they were, so that they keep
saying what the user's own installation put where.

Run by CTest as the test "package" (label "package"), with BUILD_DIR,
PACKAGE_NAME, PACKAGE_VERSION and PACKAGE_MAINTAINER from CMake."""

import contextlib
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "")
PACKAGE_NAME = os.environ.get("PACKAGE_NAME", "voxtrail-earsentry")
PACKAGE_VERSION = os.environ.get("PACKAGE_VERSION", "")
PACKAGE_MAINTAINER = os.environ.get("PACKAGE_MAINTAINER", "")
# Debian's form of a contact. The project has no address of its own yet, so
# its default maintainer has none; the package is then linted with this one.
CONTACT = re.compile(r"[^<>]+ <[^<>@ ]+@[^<>@ ]+>")
TEST_MAINTAINER = "Package Test <package-test@example.org>"
# What each manual page has, in this order.
MAN_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "ENVIRONMENT", "FILES",
                "EXAMPLES", "SEE ALSO")
PROGRAMS = ("voxtrail", "earsentry")
# Packages that the programs' shared libraries belong to on Debian 12; each
# must be a dependency of the package. ICU's package carries its version in
# its name (libicu72), so it is matched by its stem.
LINKED = ("libc6", "libstdc\\+\\+6", "libgcc-s1", "libicu[0-9]+", "libglib2\\.0-0", "libdbus-1-3",
          "libpulse0", "libpulse-mainloop-glib0")
HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "schema")
SCHEMAS = sorted(f for f in os.listdir(SCHEMA_DIR) if f.endswith(".schema.json"))
USAGE = (b"[voxtrail] usage: voxtrail trust | prompt | list | dump <bundleId> [maxDepth] [maxNodes]"
         b" | watch <bundleId> [intervalMs] [--every-poll]\n")


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=300, **kwargs).stdout


def sectionsOf(path):
    """The ELF section names of a binary, as readelf lists them."""
    out = run("readelf", "-S", "-W", path)
    return set(re.findall(r"\]\s+(\.\S+)", out))


def readManual(*argv):
    """A manual page as man shows it, with its section headings; man's and
    groff's complaints about the page fail the test."""
    result = subprocess.run(["man", "--warnings", *argv], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat"))
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"man {' '.join(argv)}: status {result.returncode}\n{result.stderr}")
    headings = [line for line in result.stdout.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    return result.stdout, headings


MANIFESTS = ("install_manifest.txt", "uninstall_manifest.txt")


@contextlib.contextmanager
def manifestKept():
    """Puts the build tree's manifests back as they were."""
    before = {}
    for name in MANIFESTS:
        try:
            with open(os.path.join(BUILD_DIR, name), "rb") as f:
                before[name] = f.read()
        except FileNotFoundError:
            before[name] = None
    try:
        yield
    finally:
        for name, content in before.items():
            path = os.path.join(BUILD_DIR, name)
            if content is None:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(content)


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

    def assertManuals(self, mandir):
        """Each program's page reads with man -l and by its name, and has
        every section."""
        for program in PROGRAMS:
            with self.subTest(manual=program):
                text, headings = readManual("-l", os.path.join(mandir, "man1", f"{program}.1.gz"))
                self.assertEqual([h for h in headings if h in MAN_SECTIONS], list(MAN_SECTIONS))
                self.assertRegex(text, rf"^{program.upper()}\(1\)")
                self.assertEqual(readManual("--manpath", mandir, program)[0], text)

    def test_cmake_install_and_uninstall(self):
        prefix = os.path.join(self.tmp, "prefix")
        with manifestKept():
            run("cmake", "--install", BUILD_DIR, "--prefix", prefix, "--strip")
            self.assertEqual(sorted(os.listdir(os.path.join(prefix, "bin"))), sorted(PROGRAMS))
            for program in PROGRAMS:
                self.assertStripped(os.path.join(prefix, "bin", program))
            self.assertTrue(os.path.exists(os.path.join(prefix, "share", PACKAGE_NAME, "schema",
                                                        "earsentry-snapshot.schema.json")))
            self.assertEqual(sorted(os.listdir(os.path.join(prefix, "share", "doc", PACKAGE_NAME))),
                             ["CHANGELOG.md", "LICENSE", "README.md", "copyright", "figures.md", "host.md", "linux.md"])
            self.assertRuns(os.path.join(prefix, "bin"))
            self.assertManuals(os.path.join(prefix, "share", "man"))

            # A package built in between, as the README's commands allow,
            # stages its own installation: the uninstall script still
            # removes what `cmake --install` put there, and nothing of the
            # package's paths.
            with open(os.path.join(BUILD_DIR, "uninstall_manifest.txt"), encoding="utf-8") as f:
                installed = f.read()
            run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B",
                os.path.join(self.tmp, "package"), "-D", f"CPACK_DEBIAN_PACKAGE_MAINTAINER={TEST_MAINTAINER}")
            with open(os.path.join(BUILD_DIR, "uninstall_manifest.txt"), encoding="utf-8") as f:
                self.assertEqual(f.read(), installed)
            self.assertTrue(all(line.startswith(prefix + "/") for line in installed.splitlines()), installed)

            # The uninstall script removes every file, and the folders named
            # after the package with them; folders shared with others may
            # stay, empty.
            run("cmake", "-P", os.path.join(BUILD_DIR, "uninstall.cmake"))
        left = [os.path.relpath(os.path.join(top, name), prefix)
                for top, dirs, files in os.walk(prefix) for name in dirs + files]
        self.assertEqual([p for p in left if not os.path.isdir(os.path.join(prefix, p))], [])
        self.assertEqual([p for p in left if PACKAGE_NAME in p], [])

    def test_debian_package(self):
        maintainer = PACKAGE_MAINTAINER if CONTACT.fullmatch(PACKAGE_MAINTAINER) else TEST_MAINTAINER
        with manifestKept():
            run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", self.tmp,
                "-D", f"CPACK_DEBIAN_PACKAGE_MAINTAINER={maintainer}")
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
        self.assertIn(f"./usr/share/doc/{PACKAGE_NAME}/host.md", files)
        self.assertEqual(fields["Maintainer"], maintainer)

        # Debian's own checks: not one error or warning. lintian leaves some
        # of its temporary files (mldbm-*) behind, so it gets a TMPDIR of
        # this test's own.
        lintianTmp = os.path.join(self.tmp, "lintian-tmp")
        os.makedirs(lintianTmp)
        lintian = subprocess.run(["lintian", deb], capture_output=True, text=True, timeout=600,
                                 env=dict(os.environ, TMPDIR=lintianTmp))
        self.assertEqual([line for line in lintian.stdout.splitlines() if line[:2] in ("E:", "W:")], [],
                         lintian.stdout)
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)

        root = os.path.join(self.tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        for program in PROGRAMS:
            self.assertStripped(os.path.join(root, "usr", "bin", program))
        self.assertRuns(os.path.join(root, "usr", "bin"))
        self.assertCopyright(os.path.join(root, "usr", "share", "doc", PACKAGE_NAME, "copyright"))
        self.assertManuals(os.path.join(root, "usr", "share", "man"))
        self.assertChangelog(os.path.join(root, "usr", "share", "doc", PACKAGE_NAME, "changelog.gz"),
                             maintainer)

    def assertChangelog(self, path, maintainer):
        """The package's changelog is CHANGELOG.md's, its latest release the
        package's version, signed by the package's maintainer."""
        with gzip.open(path, "rt", encoding="utf-8") as f:
            entries = f.read().split("\n\n -- ")
        self.assertEqual(entries[0].splitlines()[0], f"{PACKAGE_NAME} ({PACKAGE_VERSION}) unstable; urgency=medium")
        self.assertTrue(entries[1].startswith(maintainer + "  "), entries[1])
        with open(os.path.join(HERE, "..", "CHANGELOG.md"), encoding="utf-8") as f:
            source = f.read()
        latest = source.split(f"## {PACKAGE_VERSION} (", 1)[1].split("\n## ", 1)[0]
        items = re.findall(r"^- (.*(?:\n  .*)*)", latest, re.M)
        self.assertTrue(items)
        self.assertEqual(re.findall(r"^  \* (.*(?:\n    .*)*)", entries[0], re.M),
                         [item.replace("\n  ", "\n    ") for item in items])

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
