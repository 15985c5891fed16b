"""Checks what voxtrail and earsentry print against their published contract:
the JSON Schemas in schema/ for every line on standard output, and the known
forms of voxtrail's log lines on standard error.

The tests call these where they read a program's output, so that every line a
real binary prints in a test is checked, whatever else the test compares:

  voxtrailLine(line)      one line of voxtrail's standard output -> the object
  voxtrailOutput(text)    every line of a captured standard output
  voxtrailLogLine(line)   one line of voxtrail's standard error
  earsentryLine(line)     one line of earsentry's standard output -> the object
  earsentryLineOrProblem  the same for a reader thread, where an exception
                          would be lost: a line that breaks the contract comes
                          back as {"problem": ...}, which no expected value equals

A broken contract raises AssertionError with the reason.
"""

import functools
import json
import os
import re

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "schema")

# voxtrail's line kinds, told apart by the one member that only that kind has.
VOXTRAIL_KINDS = {
    "trusted": "voxtrail-trust",
    "error": "voxtrail-error",
    "speakers": "voxtrail-speakers",
    "windows": "voxtrail-dump",
}
# A line of `voxtrail list` has none of those members, only these.
LIST_MEMBERS = {"bundleId", "name", "executable", "pid"}

USAGE = ("usage: voxtrail trust | prompt | list | dump <bundleId> [maxDepth] [maxNodes] | watch <bundleId> [intervalMs] "
         "[--every-poll]")
LOG_FORMS = [
    re.escape(USAGE),
    r"unknown mode .*",
    r"not trusted: .+",
    r".* relaunched as pid -?\d+",
    r".* not found, but an application on the bus did not say its name in time",
    r"scan avg \d+\.\d ms, max \d+\.\d ms, -?\d+ nodes/poll, budget hit: (yes|no)",
    r'interval ".*" is not a decimal integer: polling every 200 ms',
    r"interval [-+]?\d+ is below 50 ms: polling every 50 ms",
    r"\d+ log lines dropped",
]
LOG_LINE = re.compile(r"\[voxtrail\] (" + "|".join(LOG_FORMS) + r")")


def closed(schema):
    """The schema with no member allowed beyond those it names, at every depth."""
    if isinstance(schema, list):
        return [closed(item) for item in schema]
    if not isinstance(schema, dict):
        return schema
    result = {key: closed(value) for key, value in schema.items()}
    if result.get("type") == "object" and "properties" in result and "additionalProperties" not in result:
        result["additionalProperties"] = False
    return result


@functools.lru_cache(maxsize=None)
def validator(kind, published=False):
    """The schema of a line kind. The published schemas let later versions add
    members, which a host ignores; what the programs print now is checked
    against the same schemas closed to the members they name, so that a
    member added without its schema fails the tests."""
    with open(os.path.join(SCHEMA_DIR, kind + ".schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema if published else closed(schema))


def parsedLine(line):
    """The object of one JSON line; a trailing line feed is allowed, any other
    one is not (a JSON line never spans two physical lines)."""
    if isinstance(line, bytes):
        line = line.decode("utf-8")
    text = line[:-1] if line.endswith("\n") else line
    if "\n" in text or "\r" in text:
        raise AssertionError(f"not one physical line: {line!r}")
    try:
        value = json.loads(text)
    except ValueError as e:
        raise AssertionError(f"not JSON ({e}): {line!r}") from None
    if not isinstance(value, dict):
        raise AssertionError(f"not a JSON object: {line!r}")
    return value


def checked(kind, value, line):
    errors = sorted(validator(kind).iter_errors(value), key=lambda e: list(e.absolute_path))
    if errors:
        where = "/".join(str(p) for p in errors[0].absolute_path) or "(top)"
        raise AssertionError(f"{kind} schema: {errors[0].message} at {where}: {line!r}")
    return value


def voxtrailLine(line):
    value = parsedLine(line)
    kinds = [VOXTRAIL_KINDS[key] for key in value if key in VOXTRAIL_KINDS]
    if not kinds and value and set(value) <= LIST_MEMBERS:
        kinds = ["voxtrail-list"]
    if len(kinds) != 1:
        raise AssertionError(f"not one of voxtrail's line kinds: {line!r}")
    return checked(kinds[0], value, line)


def voxtrailOutput(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    if text and not text.endswith("\n"):
        raise AssertionError(f"the last line has no line feed: {text!r}")
    return [voxtrailLine(line) for line in text.splitlines()]


def voxtrailLogLine(line):
    if isinstance(line, bytes):
        line = line.decode("utf-8")
    if not LOG_LINE.fullmatch(line.rstrip("\n")):
        raise AssertionError(f"not one of voxtrail's log lines: {line!r}")
    return line


def earsentryLine(line):
    return checked("earsentry-snapshot", parsedLine(line), line)


def earsentryLineOrProblem(line):
    try:
        return earsentryLine(line)
    except AssertionError as e:
        return {"problem": str(e)}
