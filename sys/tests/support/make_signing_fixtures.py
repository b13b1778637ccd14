#!/usr/bin/env python3
"""Makes the signed packages the Windows tests check, on the Linux host that builds them.

The Windows tests cannot run the host's signing tools, so the build makes what they need once:
a trusted code-signing root (root.pem, root.der) and a foreign one, an unsigned package
(package.msi), and for each subject a copy of the package signed by a leaf with that subject,
issued by the trusted root (signed-trusted-<hex>.msi) or by the foreign one
(signed-foreign-<hex>.msi), its signature carrying the issuing root too, where <hex> is the subject's UTF-8 bytes in hex; beside each signed
copy, the same with its payload changed after signing (tampered-signed-...). Subjects are in
OpenSSL's "/CN=.../O=..." form, "/" for an empty one. With --package, that package (one that
installs, made with wixl) is the unsigned one instead.

    make_signing_fixtures.py --out DIR --config codesign.cnf [--package MSI]
                             [--trusted SUBJECT]... [--foreign SUBJECT]...
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

PACKAGE_SUMMARY = ["Korvane J2534 test package", "Korvane tests", "x64;1033",
                   "{6F1A3C52-7D0B-4E55-9A4B-2C8E0D1F3A77}"]
ROOT_SUBJECTS = {"root": "/CN=Korvane Test Code Signing Root", "foreign": "/CN=Somebody Else's Root"}


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_root(work, config, name):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
        "-keyout", work / f"{name}.key", "-out", work / f"{name}.pem", "-days", "30",
        "-subj", ROOT_SUBJECTS[name], "-config", config, "-extensions", "root")


def make_leaf(work, config, issuer, subject, serial):
    base = work / f"leaf{serial}"
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{base}.key",
        "-out", f"{base}.csr", "-subj", subject, "-config", config)
    run("openssl", "x509", "-req", "-in", f"{base}.csr", "-CA", work / f"{issuer}.pem",
        "-CAkey", work / f"{issuer}.key", "-set_serial", str(1000 + serial), "-out", f"{base}.pem",
        "-days", "30", "-extfile", config, "-extensions", "leaf")
    return base


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--config", type=pathlib.Path, required=True)
    parser.add_argument("--package", type=pathlib.Path)
    parser.add_argument("--trusted", action="append", default=[])
    parser.add_argument("--foreign", action="append", default=[])
    args = parser.parse_args()

    out = args.out
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="korvane-signing-") as folder:
        work = pathlib.Path(folder)
        for name in ROOT_SUBJECTS:
            make_root(work, args.config, name)
        shutil.copy(work / "root.pem", out / "root.pem")
        run("openssl", "x509", "-in", work / "root.pem", "-outform", "DER", "-out", out / "root.der")

        package = out / "package.msi"
        if args.package:
            shutil.copy(args.package, package)
        else:
            (work / "payload").write_bytes(b"the driver")
            run("msibuild", package, "-s", *PACKAGE_SUMMARY)
            run("msibuild", package, "-a", "Payload", work / "payload")
        (work / "changed").write_bytes(b"changed after signing")

        requests = [("trusted", "root", s) for s in args.trusted] + \
                   [("foreign", "foreign", s) for s in args.foreign]
        for serial, (kind, issuer, subject) in enumerate(requests, start=1):
            leaf = make_leaf(work, args.config, issuer, subject, serial)
            signed = out / f"signed-{kind}-{subject.encode().hex()}.msi"
            # The signature carries the issuing root beside the leaf, as a publisher's does, so
            # that a root nobody trusts is told from a chain that cannot be built.
            run("osslsigncode", "sign", "-certs", f"{leaf}.pem", "-ac", work / f"{issuer}.pem",
                "-key", f"{leaf}.key", "-in", package, "-out", signed)
            tampered = out / f"tampered-{signed.name}"
            shutil.copy(signed, tampered)
            run("msibuild", tampered, "-a", "Payload", work / "changed")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as error:
        sys.exit(f"{error.cmd[0]} failed: {error.stderr.decode(errors='replace').strip()}")
