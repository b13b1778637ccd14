#!/usr/bin/env python3
"""Fails when the program logs under a target that is not one of core/log_targets.hpp.

Every KLOG_* call and every Span::open outside the tests and benchmarks must name its target
through korvane/core/log_targets.hpp, never as a string of its own, so that the targets the
program uses (and the ones telemetry's filter lets through) are declared in one place.

    check-log-targets.py DIR...
"""

import pathlib
import re
import sys

import check_report

CALL = re.compile(r'\b(KLOG_[A-Z]+|KORVANE_LOG|Span::open)\s*\(')


def first_argument_is_literal(text, at, skip_level):
    """Whether the target argument of the call whose '(' is at `at` is a string literal."""
    depth, i, args = 0, at, []
    start = at + 1
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i])
                break
        elif c == "," and depth == 1:
            args.append(text[start:i])
            start = i + 1
            if len(args) > (1 if skip_level else 0):
                break
        i += 1
    index = 1 if skip_level else 0
    return len(args) > index and args[index].strip().startswith('"')


def main():
    failures = []
    for root in sys.argv[1:]:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or "tests" in path.parts:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            code = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)
            for m in CALL.finditer(code):
                if code[: m.start()].rstrip().endswith("#define"):
                    continue
                skip_level = m.group(1) in ("KORVANE_LOG", "Span::open")
                if first_argument_is_literal(code, m.end() - 1, skip_level):
                    line = code.count("\n", 0, m.start()) + 1
                    failures.append(f"{path}:{line}: {m.group(1)} names its target as a string")
    return check_report.finish(failures, f"{len(failures)} log calls with a target of their own")


if __name__ == "__main__":
    sys.exit(main())
