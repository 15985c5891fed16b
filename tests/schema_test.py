"""The schemas in schema/ are strict enough to be worth checking against: each
accepts the documented examples of its line kind and rejects lines that break
the contract in one way each."""

import unittest

import schema_check

VOXTRAIL_GOOD = [
    '{"trusted":false}',
    '{"error":"app-not-running"}',
    '{"speakers":[{"id":"p-17","speaker":"Alice"},{"id":"","speaker":"Bob"}],"t":1718000000123}',
    # watch --every-poll, when nobody speaks.
    '{"speakers":[],"t":1718000000323}',
    '{"bundleId":"sample","truncated":false,"windows":[]}',
    # The dump example of the README: a depth limit of 1 and a budget of 3.
    '{"bundleId":"sample","truncated":true,"windows":[{"children":[{"role":"AXStaticText",'
    '"value":"Ann is speaking"},{"domClasses":["tile"],"role":"AXGroup","truncatedChildren":3}],'
    '"frame":[0,25.5,800,600],"role":"AXWindow","roleDesc":"","subrole":"","truncated":true}]}',
    '{"bundleId":"org.gnome.Calculator","executable":"gnome-calculator","name":"gnome-calculator","pid":4242}',
    '{"name":"meetfixture"}',
]

VOXTRAIL_BAD = [  # (what is wrong, line)
    ("a boolean as a number", '{"trusted":1}'),
    ("an unknown error code", '{"error":"timeout"}'),
    ("two kinds in one line", '{"error":"not-trusted","trusted":false}'),
    ("no kind at all", '{"speaker":"Alice"}'),
    ("a fractional time", '{"speakers":[{"id":"a","speaker":"A"}],"t":1.5}'),
    ("an empty name", '{"speakers":[{"id":"a","speaker":""}],"t":1}'),
    ("an unknown member", '{"speakers":[{"id":"a","speaker":"A","x":1}],"t":1}'),
    ("an empty title", '{"bundleId":"a","truncated":false,"windows":[{"title":""}]}'),
    ("truncated written as false", '{"bundleId":"a","truncated":false,"windows":[{"truncated":false}]}'),
    ("counted and read children", '{"bundleId":"a","truncated":false,"windows":[{"truncatedChildren":1,'
                                  '"children":[{}]}]}'),
    ("a frame of three numbers", '{"bundleId":"a","truncated":false,"windows":[{"frame":[0,0,1]}]}'),
    ("a bad node deep down", '{"bundleId":"a","truncated":false,"windows":[{"children":[{"children":'
                             '[{"role":7}]}]}]}'),
    ("a list, not an object", '[{"trusted":true}]'),
    ("an application line without a name to watch it by", '{"pid":4242}'),
    ("an application named by an empty text", '{"name":"","pid":4242}'),
    ("a pid of 0", '{"name":"a","pid":0}'),
    ("two physical lines", '{"trusted":true}\n{"trusted":true}'),
]

EARSENTRY_GOOD = [
    '{"active":false,"apps":[]}',
    '{"active":true,"apps":[]}',
    '{"active":true,"apps":[{"pid":4211,"bundleId":"test.sample.recorder","name":"Recorder"},'
    '{"pid":5120,"name":"recd"},{"pid":6001}]}',
]

EARSENTRY_BAD = [
    ("a listed process while inactive", '{"active":false,"apps":[{"pid":1}]}'),
    ("no pid", '{"active":true,"apps":[{"name":"recd"}]}'),
    ("a pid beyond 32 bits", '{"active":true,"apps":[{"pid":4294967296}]}'),
    ("a null name", '{"active":true,"apps":[{"pid":1,"name":null}]}'),
    ("no apps", '{"active":false}'),
]

LOG_GOOD = [
    "[voxtrail] usage: voxtrail trust | prompt | list | dump <bundleId> [maxDepth] [maxNodes] | watch <bundleId> [intervalMs]"
    " [--every-poll]",
    '[voxtrail] interval "1e3" is not a decimal integer: polling every 200 ms',
    "[voxtrail] interval -5 is below 50 ms: polling every 50 ms",
    "[voxtrail] 12 log lines dropped",
    "[voxtrail] unknown mode ",
    "[voxtrail] meetfixture relaunched as pid 4242",
    "[voxtrail] scan avg 12.3 ms, max 40.1 ms, 812 nodes/poll, budget hit: no",
]

LOG_BAD = [
    "voxtrail: unknown mode x",
    "[voxtrail] scan avg 12 ms, max 40.1 ms, 812 nodes/poll, budget hit: no",
    "[voxtrail] something else",
]


class SchemaTest(unittest.TestCase):
    def test_documented_lines_pass(self):
        for line in VOXTRAIL_GOOD:
            with self.subTest(line=line):
                schema_check.voxtrailLine(line + "\n")
        for line in EARSENTRY_GOOD:
            with self.subTest(line=line):
                self.assertEqual(schema_check.earsentryLineOrProblem(line.encode() + b"\n"),
                                 schema_check.parsedLine(line))
        for line in LOG_GOOD:
            with self.subTest(line=line):
                schema_check.voxtrailLogLine(line + "\n")

    def test_broken_lines_fail(self):
        for check, cases in ((schema_check.voxtrailLine, VOXTRAIL_BAD), (schema_check.earsentryLine, EARSENTRY_BAD)):
            for what, line in cases:
                with self.subTest(what), self.assertRaises(AssertionError):
                    check(line)
        for line in LOG_BAD:
            with self.subTest(line=line), self.assertRaises(AssertionError):
                schema_check.voxtrailLogLine(line)
        self.assertIn("problem", schema_check.earsentryLineOrProblem(EARSENTRY_BAD[0][1]))

    def test_published_schemas_let_members_be_added(self):
        # A host ignores members it does not know, so a later version may add
        # some; the tests still hold the programs to the members named now.
        for kind, line in (("voxtrail-speakers", '{"speakers":[{"id":"a","speaker":"A","x":1}],"t":1,"y":2}'),
                           ("voxtrail-trust", '{"trusted":true,"x":1}'),
                           ("voxtrail-dump", '{"bundleId":"a","truncated":false,"windows":[{"x":1}]}'),
                           ("earsentry-snapshot", '{"active":true,"apps":[{"pid":1,"x":1}],"y":2}')):
            with self.subTest(kind):
                value = schema_check.parsedLine(line)
                self.assertTrue(schema_check.validator(kind, published=True).is_valid(value))
                self.assertFalse(schema_check.validator(kind).is_valid(value))

    def test_captured_output_must_end_in_a_line_feed(self):
        self.assertEqual(schema_check.voxtrailOutput('{"trusted":true}\n{"error":"not-trusted"}\n'),
                         [{"trusted": True}, {"error": "not-trusted"}])
        with self.assertRaises(AssertionError):
            schema_check.voxtrailOutput('{"trusted":true}')


if __name__ == "__main__":
    unittest.main()
