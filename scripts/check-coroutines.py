#!/usr/bin/env python3
"""Flags co_await expressions that build aggregate or closure temporaries.

GCC 12 destroys the members of an aggregate temporary (a lambda's captures, the fields of a
brace-initialised struct) twice when the full-expression that creates it contains co_await.
A shared_ptr copied into such a temporary loses a reference; a std::string is freed twice.
The rule that keeps every coroutine safe: a full-expression with co_await creates no lambda and
no braced temporary. Give the value a name in a statement of its own, then co_await.

Usage: check-coroutines.py DIR... (exit status 1 when anything is found)
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def strip_comments_and_strings(text: str) -> str:
    """Blanks out comments and string/char literals, keeping line structure."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = ")" + m.group(1) + '"'
                j = text.find(end, i)
                j = n if j < 0 else j + len(end)
                out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
                i = j
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {v: k for k, v in OPEN.items()}


def expression_bounds(text: str, pos: int) -> tuple[int, int]:
    """The full-expression around position pos (a co_await keyword), roughly."""
    # Backwards to a statement boundary at the same nesting level.
    depth = 0
    start = pos
    while start > 0:
        c = text[start - 1]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        start -= 1
    # Forwards to the end of the expression.
    depth = 0
    end = pos
    while end < len(text):
        c = text[end]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c in ";," and depth == 0:
            break
        end += 1
    return start, end


LAMBDA = re.compile(r"(^|[(,=?:{]|\breturn)\s*\[[^\[\]]*\]\s*[({<m]")
BRACED = re.compile(r"[A-Za-z_0-9>]\s*\{")


def find_issues(path: pathlib.Path) -> list[str]:
    raw = path.read_text(encoding="utf-8", errors="replace")
    text = strip_comments_and_strings(raw)
    issues = []
    for m in re.finditer(r"\bco_await\b", text):
        start, end = expression_bounds(text, m.start())
        expr = text[start:end]
        if LAMBDA.search(expr) or BRACED.search(expr):
            line = text.count("\n", 0, m.start()) + 1
            snippet = " ".join(raw[start:end].split())[:120]
            issues.append(f"{path}:{line}: co_await expression builds a temporary: {snippet}")
    return issues


def main(argv: list[str]) -> int:
    roots = [pathlib.Path(a) for a in argv[1:]] or [pathlib.Path(".")]
    issues = []
    for root in roots:
        if not root.exists():
            continue
        files = [root] if root.is_file() else sorted(root.rglob("*"))
        for f in files:
            if f.suffix in SOURCE_SUFFIXES and "build" not in f.parts:
                issues.extend(find_issues(f))
    for i in issues:
        print(i)
    return 1 if issues else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
