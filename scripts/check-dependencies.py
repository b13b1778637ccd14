#!/usr/bin/env python3
"""Fails when a folder includes a library it may not use.

The allowed uses are the list in docs/development.md ("What each library may use"), read from
the fenced block that follows that heading, one line per folder:

    client: core hw releases

A folder may always include itself. `tests: ...` lists what the tests of every folder may include
besides what their folder may; `<folder>/tests: ...` adds to that for one folder's tests. An
entry with a slash names one header (`client/flasher_stub.hpp`) rather than a whole library.

Every `#include "korvane/<library>/..."` of every source file is checked, and every Qt include:
Qt is the entry `qt`.

    check-dependencies.py [--root DIR] [--docs FILE]
"""

import argparse
import pathlib
import re
import sys

import check_report

# The include directory of each library, and the folder it lives in.
LIBRARY_FOLDERS = {
    "core": "core",
    "net": "net",
    "hw": "hw",
    "sys": "sys",
    "releases": "releases",
    "client": "client",
    "telemetry": "telemetry-exporter",
    "sim": "sim",
    "app": "app",
    "testing": "testing",  # the test support headers (korvane/testing/)
}
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT = re.compile(r"^Q[A-Za-z]+(/|$)|^Qt[A-Za-z]*/")
HEADING = "## What each library may use"


def read_rules(docs):
    text = docs.read_text(encoding="utf-8")
    at = text.find(HEADING)
    if at < 0:
        raise SystemExit(f"{docs}: no '{HEADING}' section")
    block = re.search(r"```[a-z]*\n(.*?)```", text[at:], re.S)
    if not block:
        raise SystemExit(f"{docs}: no list under '{HEADING}'")
    rules = {}
    for line in block.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, _, uses = line.partition(":")
        rules[name.strip()] = uses.split()
    return rules


def folder_of(path, root):
    parts = path.relative_to(root).parts
    if parts[0] == "build" or parts[0].startswith("."):
        return None, False
    return parts[0], "tests" in parts


def target_of(include):
    """The folder an include names, and the header's path under korvane/; None if not ours."""
    if include == "korvane/build_config.hpp":
        return "build_config", "build_config.hpp"
    m = re.match(r"korvane/([^/]+)/(.+)$", include)
    if not m:
        return None, None
    library, header = m.groups()
    return LIBRARY_FOLDERS.get(library, library), f"{LIBRARY_FOLDERS.get(library, library)}/{header}"


def allowed(rules, folder, in_tests, target, header):
    if target == folder:
        return True
    uses = list(rules.get(folder, []))
    if in_tests:
        uses += rules.get("tests", []) + rules.get(f"{folder}/tests", [])
        uses += [folder]
    return any(use == target or use == header for use in uses)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--docs", default="docs/development.md")
    args = parser.parse_args()
    root = pathlib.Path(args.root).resolve()
    rules = read_rules(root / args.docs)

    failures = []
    checked = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        folder, in_tests = folder_of(path, root)
        if folder is None or folder not in rules:
            continue
        checked += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, include = m.groups()
            where = f"{path.relative_to(root)}:{number}"
            if kind == "<" and QT.match(include):
                if not allowed(rules, folder, in_tests, "qt", "qt"):
                    what = "tests of " + folder if in_tests else folder
                    failures.append(f"{where}: {what} may not include Qt ({include})")
                continue
            target, header = target_of(include)
            if target is None:
                continue
            if not allowed(rules, folder, in_tests, target, header):
                what = "tests of " + folder if in_tests else folder
                failures.append(f"{where}: {what} may not include {include} ({target})")
    return check_report.finish(failures, f"{checked} files checked, {len(failures)} includes not allowed")


if __name__ == "__main__":
    sys.exit(main())
