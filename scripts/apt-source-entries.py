#!/usr/bin/env python3
"""Prints the deb-src entries of the machine's own Debian package sources, one line each.

Reads apt's configuration as apt does: the one-line entries of sources.list and of the *.list files
beside it, and the deb822 stanzas of the *.sources files. Only the entries of this Debian release
are taken (their suite is the release's codename, or the codename and a suffix such as -updates or
-security), with their URIs, suites, components and keyring as the machine has them, so that the
sources come from wherever the machine's packages come from. Exits 1, naming what it read, when
there is none.
"""
import sys
from pathlib import Path


def release_codename(etc: Path) -> str:
    for line in (etc / "os-release").read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME":
            return value.strip().strip('"')
    return ""


def one_line_entries(path: Path):
    for raw in path.read_text().splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        kind, _, rest = line.partition(" ")
        rest = rest.strip()
        options = {}
        if rest.startswith("["):
            inner, _, rest = rest[1:].partition("]")
            for option in inner.split():
                key, _, value = option.partition("=")
                options[key.lower()] = value
        fields = rest.split()
        if kind in ("deb", "deb-src") and len(fields) >= 2:
            yield kind, [fields[0]], [fields[1]], fields[2:], options.get("signed-by", "")


def deb822_entries(path: Path, keys_dir: Path):
    stanzas, current, last = [], {}, None
    for raw in path.read_text().splitlines() + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if current:
                stanzas.append(current)
            current, last = {}, None
        elif raw[0] in " \t" and last:
            current[last] = (current[last] + "\n" if current[last] else "") + raw.strip()
        else:
            key, _, value = raw.partition(":")
            last = key.strip().lower()
            current[last] = value.strip()
    for number, stanza in enumerate(stanzas):
        if stanza.get("enabled", "yes").lower() == "no":
            continue
        signed_by = stanza.get("signed-by", "")
        if "BEGIN PGP" in signed_by:  # an armoured key written into the stanza
            key_file = keys_dir / f"{path.stem}-{number}.asc"
            key_file.write_text(
                "\n".join("" if l == "." else l for l in signed_by.split("\n")) + "\n")
            signed_by = str(key_file)
        for kind in stanza.get("types", "").split():
            yield (kind, stanza.get("uris", "").split(), stanza.get("suites", "").split(),
                   stanza.get("components", "").split(), signed_by)


def main() -> int:
    etc = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("/etc")
    keys_dir = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(".")
    codename = release_codename(etc)
    apt = etc / "apt"
    read = []
    entries = []
    files = [apt / "sources.list"] + sorted((apt / "sources.list.d").glob("*.list"))
    for path in files:
        if path.is_file():
            read.append(str(path))
            entries += one_line_entries(path)
    for path in sorted((apt / "sources.list.d").glob("*.sources")):
        read.append(str(path))
        entries += deb822_entries(path, keys_dir)

    lines = []
    for kind, uris, suites, components, signed_by in entries:
        if kind != "deb" or "main" not in components:
            continue
        option = f"[signed-by={signed_by}] " if signed_by else ""
        for uri in uris:
            for suite in suites:
                if codename and (suite == codename or suite.startswith(codename + "-")):
                    line = f"deb-src {option}{uri} {suite} main"
                    if line not in lines:
                        lines.append(line)
    if not lines:
        print(f"no package source of Debian {codename or '(no codename in os-release)'} with its "
              f"'main' component in {', '.join(read) or str(apt) + ' (no source files)'}: "
              "the Windows libraries are built from that release's source packages",
              file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
