"""The command-line reference is written in two places: at length in
README.md ("Output reference", "Host integration") and in short in the
manual pages man/voxtrail.1.in and man/earsentry.1.in; each program's --help
gives its usage a third time. This test holds them to one another: the same
forms of the command line, the same exit statuses with the same error lines,
the same schema for each kind of line, and the same defaults, so that none
of them can be changed alone."""

import os
import re
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..")
VOXTRAIL = os.environ.get("VOXTRAIL_BIN", "")
EARSENTRY = os.environ.get("EARSENTRY_BIN", "")
SCHEMA_PATH = "/usr/share/voxtrail-earsentry/schema/"
MARKERS_HEADER = os.path.join(TOP, "voxtrail", "detection", "markers.h")


def readme():
    with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
        return f.read()


def section(markdown, heading):
    """The text under a heading, up to the next heading of its level or above."""
    level = heading.split(" ", 1)[0]
    start = markdown.index("\n" + heading + "\n") + len(heading) + 2
    end = re.compile(r"^#{1,%d} " % len(level), re.M).search(markdown, start)
    return markdown[start:end.start() if end else len(markdown)]


def tableRows(markdown):
    """The cells of a Markdown table's rows, header and rule left out."""
    rows = [line for line in markdown.splitlines() if line.startswith("|")]
    return [[cell.strip() for cell in re.split(r"(?<!\\)\|", row)[1:-1]] for row in rows[2:]]


def manual(program):
    """The sections of a manual page as man shows it, on lines long enough
    that every entry stays on one."""
    result = subprocess.run(["man", "-l", os.path.join(TOP, "man", f"{program}.1.in")], capture_output=True,
                            text=True, check=True, timeout=120,
                            env=dict(os.environ, MANWIDTH="250", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat"))
    sections = {}
    name = None
    for line in result.stdout.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            sections[name] = []
        elif name:
            sections[name].append(line)
    return {name: "\n".join(lines) for name, lines in sections.items()}


def entries(text):
    """The entries of a list of tagged paragraphs: {tag: text}."""
    found = {}
    tag = None
    for line in text.splitlines():
        m = re.match(r"^ {7}(\S+(?: \S+)*)(?: {2,}(.*))?$", line)
        if m:
            tag = m.group(1)
            found[tag] = m.group(2) or ""
        elif tag and line.startswith(" " * 14):
            found[tag] += " " + line.strip()
        elif not line.strip():
            tag = None
    return found


def forms(usage):
    """The forms of a usage line: "voxtrail a | b <x>" gives ["a", "b x"]."""
    words = usage.split(None, 1)
    rest = words[1] if len(words) > 1 else ""
    return [re.sub(r"[<>]", "", form).strip() for form in rest.split("|")]


def helpUsage(program):
    """The forms that a program's --help names in its first lines."""
    out = subprocess.run([program, "--help"], capture_output=True, text=True, check=True, timeout=30).stdout
    found = []
    for line in out.splitlines():
        line = line.strip()
        if not line:
            break
        found += forms(line.removeprefix("usage:").strip())
    return sorted(found)


def manualUsage(page):
    return sorted(f for line in page["SYNOPSIS"].splitlines() if line.strip() for f in forms(line.strip()))


def programMarkers():
    """The marker phrases as the program holds them (SPEAKING_MARKERS)."""
    with open(MARKERS_HEADER, encoding="utf-8") as f:
        header = f.read()
    body = re.search(r"SPEAKING_MARKERS\s*=\s*\{(.*?)\};", header, re.S).group(1)
    return re.findall(r'"((?:[^"\\]|\\.)*)"', body)


def listedPhrases(text):
    """The phrases of an enumeration "a, b, c or d"."""
    return [p.strip() for p in re.split(r",\s*|\s+or\s+", text.strip()) if p.strip()]


ERROR_LINE = re.compile(r'\{"error":"[a-z-]+"\}')


@unittest.skipUnless(VOXTRAIL and EARSENTRY, "VOXTRAIL_BIN or EARSENTRY_BIN is not set")
class ReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.readme = readme()
        cls.pages = {program: manual(program) for program in ("voxtrail", "earsentry")}

    def test_the_forms_of_the_command_line(self):
        block = section(self.readme, "### voxtrail command line")
        documented = sorted(f for line in block.splitlines() if line.startswith("    voxtrail ")
                            for f in forms(line.strip()))
        self.assertEqual(manualUsage(self.pages["voxtrail"]), documented)
        self.assertEqual(helpUsage(VOXTRAIL), documented)
        self.assertEqual(manualUsage(self.pages["earsentry"]), helpUsage(EARSENTRY))

    def test_exit_statuses_and_their_error_lines(self):
        errors = {(ERROR_LINE.search(row[0]).group(0), row[1])
                  for row in tableRows(section(self.readme, "### Errors"))}
        hostTable = section(self.readme, "## Host integration").split("What a host does with", 1)[1]
        hostRows = [row for row in tableRows(hostTable) if row[0].isdigit()]
        manualStatuses = entries(self.pages["voxtrail"]["EXIT STATUS"])
        self.assertEqual(sorted(manualStatuses), sorted(row[0] for row in hostRows))
        for where, pairs in (
            ("README, Host integration", {(line, row[0]) for row in hostRows
                                          for line in ERROR_LINE.findall(row[1])}),
            ("voxtrail(1), EXIT STATUS", {(line, status) for status, text in manualStatuses.items()
                                          for line in ERROR_LINE.findall(text)}),
        ):
            with self.subTest(where=where):
                self.assertEqual(pairs, errors)
        self.assertEqual(sorted(entries(self.pages["earsentry"]["EXIT STATUS"])), ["0"])

    def test_each_kind_of_line_and_its_schema(self):
        documented = {(row[0], row[2].strip("`")) for row in tableRows(section(self.readme, "## Output reference"))
                      if len(row) == 3 and row[2].endswith(".schema.json`")}
        listed = set()
        for program, page in self.pages.items():
            with self.subTest(manual=program):
                self.assertIn(SCHEMA_PATH, page["OUTPUT"].replace("\n", " "))
                for tag in entries(page["OUTPUT"]):
                    m = re.fullmatch(r"(.+): (\S+\.schema\.json)", tag)
                    if m:
                        listed.add(m.groups())
        self.assertEqual(listed, documented)
        self.assertIn(f"`{SCHEMA_PATH}` by the Debian package, `/usr/local{SCHEMA_PATH[4:]}` by `cmake --install`",
                      self.readme)
        self.assertEqual({schema for _, schema in documented},
                         set(f for f in os.listdir(os.path.join(TOP, "schema")) if f.endswith(".schema.json")))

    def test_defaults(self):
        limits = {row[0]: re.findall(r"\d+", row[1])
                  for row in tableRows(section(self.readme, "### Defaults and limits"))}
        modes = entries(self.pages["voxtrail"]["DESCRIPTION"])
        depth, nodes = limits["dump depth / node budget"]
        interval, least = limits["watch interval"][:2]
        perPoll = limits["elements read per poll (all windows together)"][0]
        dump = modes["dump bundleId [maxDepth] [maxNodes]"]
        self.assertIn(f"(default {depth};", dump)
        self.assertIn(f"(default {nodes},", dump)
        watch = modes["watch bundleId [intervalMs] [--every-poll]"]
        self.assertIn(f"(default {interval}, at least {least})", watch)
        self.assertIn(f"At most {perPoll} elements are read per poll", watch)

    def test_marker_phrases(self):
        """README and the manual page list the program's phrases, in its
        order."""
        markers = programMarkers()
        self.assertTrue(markers)
        block = section(self.readme, "### Marker phrases")
        listing = [line for line in block.splitlines() if line.startswith("`")]
        self.assertEqual(len(listing), 1, block)
        self.assertEqual(re.findall(r"`([^`]+)`", listing[0]), markers)
        description = " ".join(self.pages["voxtrail"]["DESCRIPTION"].split())
        enumeration = re.search(r"a label counts when one of its texts contains (.*?), in any case", description)
        self.assertIsNotNone(enumeration, description)
        self.assertEqual(listedPhrases(enumeration.group(1)), markers)

    def test_the_every_poll_option_and_its_empty_line(self):
        """README, the manual page and --help each say what --every-poll
        writes when nobody speaks."""
        help = subprocess.run([VOXTRAIL, "--help"], capture_output=True, text=True, check=True,
                              timeout=30).stdout
        watch = entries(self.pages["voxtrail"]["DESCRIPTION"])["watch bundleId [intervalMs] [--every-poll]"]
        reference = section(self.readme, "### Speakers event (`voxtrail watch`)")
        for where, text in (("--help", help), ("voxtrail(1)", watch), ("README", reference)):
            with self.subTest(where=where):
                self.assertIn("--every-poll", text)
                self.assertIn('"speakers":[]', text)

if __name__ == "__main__":
    unittest.main()
