#!/usr/bin/env python3
"""Fails when a light header pulls in asio or the runtime.

The application's public headers are read by Qt's moc, and the record headers of the libraries
below are what those headers include; none of them may see asio (or, through it, the runtime).
Each header is run through the compiler's preprocessor on its own, and the files it entered are
checked, so that an include that comes in deep down is found too.

    check-light-headers.py --compiler c++ [--flag -I...]... [--dir DIR]... [HEADER]...

Every *.hpp file under a --dir is checked, as is every HEADER.
"""

import argparse
import pathlib
import re
import subprocess
import sys

import check_report

# A line marker of the preprocessor's output: # <line> "<file>" <flags>
MARKER = re.compile(r'^# \d+ "([^"]+)"((?: \d)*)$')


def forbidden(path):
    p = path.replace("\\", "/")
    if "/asio/" in p or p.endswith("/asio.hpp"):
        return "asio"
    if p.endswith("korvane/core/runtime.hpp"):
        return "the runtime (korvane/core/runtime.hpp)"
    return None


def include_chain(output):
    """The first forbidden file entered, with the stack of files that led to it."""
    stack = []
    for line in output.splitlines():
        m = MARKER.match(line)
        if not m:
            continue
        name, flags = m.group(1), m.group(2).split()
        if name.startswith("<"):
            continue
        if "1" in flags:
            stack.append(name)
            what = forbidden(name)
            if what:
                return what, list(stack)
        elif "2" in flags:
            # Back in an includer: pop to it.
            while stack and stack[-1] != name:
                stack.pop()
        elif not stack:
            stack.append(name)
    return None


def check(compiler, flags, header):
    command = [compiler, "-std=c++2b", "-E", "-x", "c++", *flags, str(header)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        return [f"{header}: the preprocessor failed:\n{run.stderr.strip()}"]
    found = include_chain(run.stdout)
    if not found:
        return []
    what, chain = found
    lines = [f"{header} pulls in {what}:"]
    lines += [f"    {'  ' * i}{name}" for i, name in enumerate(chain)]
    return ["\n".join(lines)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--flag", action="append", default=[])
    parser.add_argument("--dir", action="append", default=[])
    parser.add_argument("headers", nargs="*")
    args = parser.parse_args()

    headers = [pathlib.Path(h) for h in args.headers]
    for d in args.dir:
        headers += sorted(pathlib.Path(d).rglob("*.hpp"))
    if not headers:
        print("no headers to check", file=sys.stderr)
        return 1
    flags = [f for f in args.flag if f not in ("-I", "-D")]

    failures = []
    for header in headers:
        failures += check(args.compiler, flags, header)
    return check_report.finish(failures, f"{len(headers)} headers checked, {len(failures)} pull in asio or the runtime")


if __name__ == "__main__":
    sys.exit(main())
