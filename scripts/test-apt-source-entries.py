#!/usr/bin/env python3
"""The deb-src entries the Windows dependency step makes from a machine's apt configuration."""
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).with_name("apt-source-entries.py")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def entries(files: dict[str, str], codename: str = "bookworm"):
    """Runs the script over an /etc holding `files`; returns (exit code, lines, stderr, keys)."""
    with tempfile.TemporaryDirectory() as top:
        etc = Path(top) / "etc"
        (etc / "apt" / "sources.list.d").mkdir(parents=True)
        (etc / "os-release").write_text(f'ID=debian\nVERSION_CODENAME="{codename}"\n')
        for name, text in files.items():
            (etc / "apt" / name).write_text(textwrap.dedent(text))
        keys = Path(top) / "keys"
        keys.mkdir()
        done = subprocess.run([sys.executable, SCRIPT, etc, keys], capture_output=True, text=True)
        written = {p.name: p.read_text() for p in keys.iterdir()}
        return done.returncode, done.stdout.splitlines(), done.stderr, written


class AptSourceEntries(unittest.TestCase):
    def test_deb822_stanzas_become_deb_src_lines_of_each_uri_and_suite(self):
        code, lines, _, _ = entries({"sources.list.d/debian.sources": f"""\
            Types: deb
            # a comment inside the stanza
            URIs: http://mirror.test/debian
            Suites: bookworm bookworm-updates
            Components: main contrib
            Signed-By: {KEYRING}

            Types: deb deb-src
            URIs: http://mirror.test/debian-security
            Suites: bookworm-security
            Components: main
            Signed-By: {KEYRING}

            Types: deb
            URIs: http://disabled.test/debian
            Suites: bookworm
            Components: main
            Enabled: no
            """})
        self.assertEqual(code, 0)
        self.assertEqual(lines, [
            f"deb-src [signed-by={KEYRING}] http://mirror.test/debian bookworm main",
            f"deb-src [signed-by={KEYRING}] http://mirror.test/debian bookworm-updates main",
            f"deb-src [signed-by={KEYRING}] http://mirror.test/debian-security bookworm-security main",
        ])

    def test_one_line_entries_keep_their_keyring_and_other_releases_are_left_out(self):
        code, lines, _, _ = entries({
            "sources.list": f"""\
                # deb http://commented.test/debian bookworm main
                deb [arch=amd64 signed-by={KEYRING}] http://proxy.test:3142/debian bookworm main
                deb http://proxy.test:3142/debian bookworm main
                deb http://old.test/debian bullseye main
                deb http://proxy.test:3142/debian bookworm non-free
                """,
            "sources.list.d/vendor.list": "deb https://vendor.test/apt stable main\n",
        })
        self.assertEqual(code, 0)
        self.assertEqual(lines, [
            f"deb-src [signed-by={KEYRING}] http://proxy.test:3142/debian bookworm main",
            "deb-src http://proxy.test:3142/debian bookworm main",
        ])

    def test_a_key_written_into_the_stanza_is_kept_as_a_file_of_its_own(self):
        code, lines, _, keys = entries({"sources.list.d/inline.sources": """\
            Types: deb
            URIs: http://mirror.test/debian
            Suites: bookworm
            Components: main
            Signed-By:
             -----BEGIN PGP PUBLIC KEY BLOCK-----
             .
             mQINBGPL
             -----END PGP PUBLIC KEY BLOCK-----
            """})
        self.assertEqual(code, 0)
        self.assertEqual(len(lines), 1)
        (name, text), = keys.items()
        self.assertIn(f"[signed-by=", lines[0])
        self.assertTrue(lines[0].split("]")[0].endswith(name))
        self.assertEqual(text, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBGPL\n"
                               "-----END PGP PUBLIC KEY BLOCK-----\n")

    def test_no_debian_entry_is_an_error_that_names_what_was_read(self):
        code, lines, error, _ = entries({"sources.list.d/node.sources": """\
            Types: deb
            URIs: https://vendor.test/node
            Suites: nodistro
            Components: main
            """})
        self.assertEqual(code, 1)
        self.assertEqual(lines, [])
        self.assertIn("no package source of Debian bookworm", error)
        self.assertIn("node.sources", error)


if __name__ == "__main__":
    unittest.main()
