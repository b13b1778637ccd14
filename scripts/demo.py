#!/usr/bin/env python3
"""Starts Korvane against the simulated hardware and a local HTTPS release bucket, without network.

    scripts/demo.py BUILD_DIR            (make demo builds BUILD_DIR first)
    scripts/demo.py --check BUILD_DIR    makes what the demo publishes and checks it, no display

It starts, and prints:
  - a release bucket on https://127.0.0.1 with a certificate authority made now, holding firmware
    releases for each channel (Stable 1.6.0 through the bridge 1.5.0, Beta 1.7.0, Nightly 1.8.0),
    a newer release of the application and of the J2534 driver, all with notes in Markdown, and a
    sink for telemetry. The driver's installer is a Windows Installer package signed by a
    code-signing root made now, which the program is told to trust;
  - korvane-sim with two boards: "older" runs firmware 1.4.2 (an update to 1.6.0 goes through the
    bridge 1.5.0), "bootloader" runs 1.6.0 but booted through a bootloader other than the one the
    program carries, so it is offered a bootloader update;
  - the program, with its settings, its temporary files and its wine prefix (driver 1.2.0
    installed) in the demo's own folder, and a stand-in Windows Installer that installs the demo's
    package by registering its version in that prefix.
When the window closes it stops everything and removes what it made.
"""

import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from check_report import finish

# The firmware a device reports is three numbers, so every release the simulated boards may
# install has such a version; a device below a release's requirement goes through the bridge.
BRIDGE = "1.5.0"
CHANNELS = {"Stable": ("/korvane/manifest.json", "1.6.0"),
            "Beta": ("/korvane/beta/manifest.json", "1.7.0"),
            "Nightly": ("/korvane/nightly/manifest.json", "1.8.0")}
BOARDS = {"older": "1.4.2", "bootloader": "1.6.0"}
# Bytes a second the boards' USB link takes, so that each write of an update shows its progress.
LINK_RATE = 32 * 1024

NOTES = {
    "1.5.0": "## Firmware 1.5.0\n\nA bridge release: it prepares the device for **1.6.0**.\n",
    "1.6.0": "## Firmware 1.6.0\n\n- Faster ISO 15765 transfers\n- The access point remembers its channel\n"
             "- Fixes a rare stall after a restart\n",
    "1.7.0": "## Firmware 1.7.0 (Beta)\n\nTry the new Wi-Fi roaming before it reaches Stable.\n",
    "1.8.0": "## Firmware 1.8.0 (Nightly build)\n\nThe latest changes. *Expect rough edges.*\n",
}

DRIVER_INSTALLED, DRIVER_PUBLISHED = "1.2.0", "1.3.0"
DRIVER_PACKAGE = f"korvane-j2534-{DRIVER_PUBLISHED}.msi"


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_certificates(folder: Path):
    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Korvane demo CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = folder / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "2", "-extfile", ext, "-out", cert)
    return ca, cert, key


CODESIGN_EXTENSIONS = """[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def make_driver_package(folder: Path, signer: str):
    """A code-signing root, and the driver's Windows Installer package signed by a leaf of it whose
    name is `signer`. Returns the root's PEM file and the signed package."""
    folder.mkdir()
    cnf = folder / "openssl.cnf"
    cnf.write_text(CODESIGN_EXTENSIONS)
    root_key, root, key, csr, cert = (folder / n for n in ("root.key", "root.pem", "signer.key",
                                                           "signer.csr", "signer.pem"))
    rsa = ["-newkey", "rsa:2048", "-nodes", "-config", cnf]
    run("openssl", "req", "-x509", *rsa, "-keyout", root_key, "-out", root, "-days", "2",
        "-subj", "/CN=Korvane demo code signing root", "-extensions", "root")
    run("openssl", "req", "-new", *rsa, "-keyout", key, "-out", csr,
        "-subj", f"/O=Korvane/CN={signer}")
    run("openssl", "x509", "-req", "-in", csr, "-CA", root, "-CAkey", root_key,
        "-set_serial", "1001", "-days", "2", "-extfile", cnf, "-extensions", "leaf", "-out", cert)
    payload, package, signed = folder / "payload", folder / "unsigned.msi", folder / "driver.msi"
    payload.write_text(f"The Korvane J2534 driver, version {DRIVER_PUBLISHED}\n")
    run("msibuild", package, "-s", f"Korvane J2534 Driver {DRIVER_PUBLISHED}", "Korvane", "x64;1033",
        "{6F1A3C52-7D0B-4E55-9A4B-2C8E0D1F3A77}")
    run("msibuild", package, "-a", "Payload", payload)
    run("osslsigncode", "sign", "-certs", cert, "-key", key, "-in", package, "-out", signed)
    return root, signed


def registry_text(version: str) -> str:
    """A wine prefix's system.reg in which the J2534 driver `version` is installed."""
    return ("WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n"
            "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1700000000\n"
            f"\"Version\"=\"{version}\"\n")


def make_installer(path: Path, prefix: Path, package: Path, pause: int):
    """The stand-in Windows Installer: given "/i" and a copy of the demo's package, it takes
    `pause` seconds, as an installer would, and registers the package's version in the wine
    prefix; anything else fails."""
    path.write_text(
        "#!/bin/sh\n"
        f"[ \"$1\" = /i ] && cmp -s \"$2\" {shlex.quote(str(package))} || exit 1\n"
        f"sleep {pause}\n"
        f"cat > {shlex.quote(str(prefix / 'system.reg'))} <<'REG'\n"
        f"{registry_text(DRIVER_PUBLISHED)}REG\n")
    path.chmod(0o700)


def firmware_image(version: str, size: int = 96 * 1024) -> bytes:
    """An ESP32-S3 application image whose app descriptor (at byte 32) declares `version`."""
    header = bytes([0xE9, 1, 2, 0x2F]) + struct.pack("<I", 0x40380000) + bytes(16)
    segment = struct.pack("<II", 0x3C000020, size - 32)
    desc = struct.pack("<IIII", 0xABCD5432, 0, 0, 0)
    desc += version.encode().ljust(32, b"\0") + b"korvane".ljust(32, b"\0")
    desc += b"00:00:00".ljust(16, b"\0") + b"Jan  1 2025".ljust(16, b"\0")
    image = header + segment + desc
    filler = hashlib.sha256(version.encode()).digest()
    while len(image) < size:
        image += filler
    return image[:size]


def built_in_bootloader_digest(build: Path) -> str:
    """The digest of the bootloader image this build carries: its last 32 bytes."""
    source = (build / "client" / "generated" / "bootloader_image_data.cpp").read_text()
    body = source[source.index("{", source.index("kImage")):]
    data = bytes(int(b, 16) for b in re.findall(r"0x([0-9a-fA-F]{2})", body))
    if len(data) <= 32:
        sys.exit("demo: this build carries no bootloader image (configure with KORVANE_TEST_BOOTLOADER=ON)")
    return data[-32:].hex()


def expected_signer(build: Path) -> str:
    """The signer this build requires of the driver's installer."""
    cache = (build / "CMakeCache.txt").read_text()
    found = re.search(r"^KORVANE_EXPECTED_SIGNER:STRING=(.*)$", cache, re.M)
    if not found:
        sys.exit(f"demo: {build} is not a configured build folder")
    return found.group(1)


def bucket_files(base: str, driver_package: bytes):
    files = {}
    bridge_url = f"{base}/korvane/bridges/{BRIDGE}.json"

    def release(version, path, requires=None):
        image = firmware_image(version)
        href = f"{base}/images/korvane-{version}.bin"
        files[f"/images/korvane-{version}.bin"] = image
        doc = {"schemaVersion": 3, "version": version, "protocolVersion": 1, "hardwareRevision": 2,
               "releasedAt": "2025-01-15T09:00:00Z", "releaseNotes": NOTES[version],
               "image": {"href": href, "sha256": hashlib.sha256(image).hexdigest()}}
        if requires:
            doc["requires"] = {"firmware": requires}
            doc["bridge"] = bridge_url
        files[path] = json.dumps(doc, indent=2).encode()

    release(BRIDGE, f"/korvane/bridges/{BRIDGE}.json")
    for path, version in CHANNELS.values():
        release(version, path, requires=BRIDGE)

    def download(name, data=b"demo download\n"):
        files[f"/downloads/{name}"] = data
        return {"href": f"{base}/downloads/{name}", "sha256": hashlib.sha256(data).hexdigest()}

    files["/korvane-app/latest.json"] = json.dumps({
        "schemaVersion": 1, "version": "0.5.0", "releasedAt": "2025-01-20",
        "releaseNotes": "## Korvane 0.5.0\n\n- Updates all plugged-in devices together\n"
                        "- Clearer messages while a device restarts\n\n"
                        f"Read [the full changes]({base}/downloads/changes.html).\n",
        "downloads": {"macos": download("Korvane-0.5.0.dmg"),
                      "windows-x64": download("Korvane-0.5.0.exe"),
                      "windows-x64-msi": download("Korvane-0.5.0.msi"),
                      "linux-x64": download("Korvane-0.5.0.AppImage")},
    }, indent=2).encode()
    files["/downloads/changes.html"] = b"<h1>Korvane 0.5.0</h1><p>The demo's release notes.</p>\n"
    files["/korvane-j2534/latest.json"] = json.dumps({
        "schemaVersion": 1, "version": DRIVER_PUBLISHED, "releasedAt": "2025-01-10",
        "releaseNotes": f"## J2534 Driver {DRIVER_PUBLISHED}\n\n- Works with more diagnostic programs\n",
        "installer": download(DRIVER_PACKAGE, driver_package),
    }, indent=2).encode()
    return files


class World:
    """What the program is started with: the bucket's files, the trusted roots, the stand-in
    installer and the private folders, all under `work`."""

    def __init__(self, work: Path, base: str, signer: str, installer_pause: int = 2):
        self.ca, self.cert, self.key = make_certificates(work)
        self.codesign_ca, package = make_driver_package(work / "codesign", signer)
        self.files = bucket_files(base, package.read_bytes())
        self.home = work / "home"
        self.prefix = self.home / "wine"
        for folder in ("config", "data", "cache", "state", "tmp", "wine"):
            (self.home / folder).mkdir(parents=True)
        (self.prefix / "system.reg").write_text(registry_text(DRIVER_INSTALLED))
        self.msiexec = work / "msiexec"
        make_installer(self.msiexec, self.prefix, package, installer_pause)

    def environment(self, base: str, socket_path: Path):
        """The user's environment with everything the program writes moved into the demo's own
        folders (HOME stays, for the display's authority file)."""
        return dict(os.environ,
                    KORVANE_SIM_BUS=str(socket_path),
                    KORVANE_RELEASES_BASE_URL=base,
                    KORVANE_CA_FILE=str(self.ca),
                    KORVANE_FARO_COLLECTOR_URL=f"{base}/collect/00000000000000000000000000000000",
                    KORVANE_CODESIGN_CA_FILE=str(self.codesign_ca),
                    KORVANE_MSIEXEC=str(self.msiexec),
                    WINEPREFIX=str(self.prefix),
                    XDG_CONFIG_HOME=str(self.home / "config"),
                    XDG_DATA_HOME=str(self.home / "data"),
                    XDG_CACHE_HOME=str(self.home / "cache"),
                    XDG_STATE_HOME=str(self.home / "state"),
                    TMPDIR=str(self.home / "tmp"))


def three_numbers(version: str):
    """The version as a device reports it, compared as numbers; a text no device reports sorts
    before every version."""
    found = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", version)
    return tuple(int(n) for n in found.groups()) if found else ()


def check(build: Path) -> int:
    """Makes what the demo publishes and checks what its two boards and its driver install rely on:
    each channel's releases are versions a device can report, carried by their images, and reached
    from each board through the bridge chain; the driver's package has the published digest, a
    signature the demo's root and the build's signer pass, and the stand-in installer takes it."""
    signer = expected_signer(build)
    failures = []
    base = "https://127.0.0.1:1"
    with tempfile.TemporaryDirectory(prefix="korvane-demo-check-") as folder:
        world = World(Path(folder), base, signer, installer_pause=0)
        files = world.files

        def get(href):
            return files[href.removeprefix(base)]

        manifests = {path: json.loads(body) for path, body in files.items()
                     if path.startswith("/korvane/") and path.endswith(".json")}
        for doc in manifests.values():
            version, image = doc["version"], get(doc["image"]["href"])
            if hashlib.sha256(image).hexdigest() != doc["image"]["sha256"]:
                failures.append(f"the image of {version} does not have its published digest")
            if not three_numbers(version):
                failures.append(f"{version} is not a version a device can report")
            elif (declared := image[48:80].rstrip(b"\0").decode()) != version:
                failures.append(f"the image of {version} declares {declared}")

        for channel, (path, _) in CHANNELS.items():
            for board, running in BOARDS.items():
                steps, doc = [], manifests[path]
                while True:
                    steps.insert(0, doc["version"])
                    need = doc.get("requires", {}).get("firmware")
                    if need is None or three_numbers(running) >= three_numbers(need):
                        break
                    if len(steps) > 4:
                        failures.append(f"{channel}: the bridges of {path} go round")
                        break
                    doc = manifests[doc["bridge"].removeprefix(base)]
                if steps != [running] and three_numbers(steps[0]) <= three_numbers(running):
                    failures.append(f"{channel}: board {board} ({running}) is offered {steps[0]}")
                if channel == "Stable" and board == "older" and len(steps) != 2:
                    failures.append(f"Stable: board {board} updates in {steps}, not through a bridge")

        driver = json.loads(files["/korvane-j2534/latest.json"])
        package = get(driver["installer"]["href"])
        if hashlib.sha256(package).hexdigest() != driver["installer"]["sha256"]:
            failures.append("the driver's package does not have its published digest")
        copy = Path(folder) / "home" / "tmp" / "Korvane-J2534.msi"
        copy.write_bytes(package)
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", world.codesign_ca,
                                   "-ignore-crl", "-in", copy], capture_output=True, text=True)
        subjects = re.findall(r"Subject: .*/CN=([^/\n]*)$", verified.stdout, re.M)
        if verified.returncode != 0 or "Signature verification: ok" not in verified.stdout:
            failures.append(f"the driver's package does not verify:\n{verified.stdout}{verified.stderr}")
        elif not subjects or subjects[0] != signer:
            failures.append(f"the driver's package is signed by {subjects[:1]}, not {signer}")
        installed = subprocess.run([world.msiexec, "/i", copy, "/passive", "/norestart"])
        registry = (world.prefix / "system.reg").read_text()
        if installed.returncode != 0 or f"\"Version\"=\"{driver['version']}\"" not in registry:
            failures.append(f"the stand-in installer ended {installed.returncode} and left:\n{registry}")
    return finish(failures, f"demo: {len(CHANNELS)} channels and the driver package checked, "
                            f"{len(failures)} failures")


class Bucket(http.server.ThreadingHTTPServer):
    daemon_threads = True


def make_handler(files):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path.split("?")[0])
            if body is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            kind = "application/json" if self.path.endswith(".json") else "application/octet-stream"
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):  # the telemetry sink: taken and dropped
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    return Handler


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        sys.exit(check(Path(sys.argv[2]).resolve()))
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    program, simulator = build / "gui" / "korvane", build / "sim" / "korvane-sim"
    for f in (program, simulator):
        if not f.exists():
            sys.exit(f"demo: {f} is missing; run make demo")
    digest = built_in_bootloader_digest(build)
    signer = expected_signer(build)

    work = Path(tempfile.mkdtemp(prefix="korvane-demo-"))
    children = []
    server = None
    try:
        files = {}
        bucket = Bucket(("127.0.0.1", 0), make_handler(files))
        base = f"https://127.0.0.1:{bucket.server_address[1]}"
        world = World(work, base, signer)
        files.update(world.files)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(world.cert, world.key)
        bucket.socket = context.wrap_socket(bucket.socket, server_side=True)
        threading.Thread(target=bucket.serve_forever, daemon=True).start()
        server = bucket  # serving: shutdown() would wait for ever on a bucket that never served
        print(f"demo: release bucket {base} (CA {world.ca}); driver {DRIVER_PUBLISHED} signed by "
              f"\"{signer}\" under the root {world.codesign_ca}")

        socket_path = work / "bus.sock"
        sim = subprocess.Popen([str(simulator), "--socket", str(socket_path)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        children.append(sim)
        ready = json.loads(sim.stdout.readline())
        if ready.get("event") != "ready":
            sys.exit(f"demo: the simulator did not start: {ready}")

        def command(**cmd):
            sim.stdin.write(json.dumps(cmd) + "\n")
            sim.stdin.flush()
            reply = json.loads(sim.stdout.readline())
            if not reply.get("ok"):
                sys.exit(f"demo: the simulator refused {cmd}: {reply}")
            return reply

        # Both speak the protocol version this program supports, as the releases do, and take
        # what is written to them at LINK_RATE.
        command(cmd="add", name="older", version=BOARDS["older"], protocol=1, boot_digest=digest,
                ports=[1], out_rate=LINK_RATE)
        command(cmd="add", name="bootloader", version=BOARDS["bootloader"], protocol=1,
                ports=[2], out_rate=LINK_RATE)
        print(f"demo: korvane-sim on {socket_path} with the boards \"older\" (firmware "
              f"{BOARDS['older']}) and \"bootloader\" (firmware {BOARDS['bootloader']}, "
              f"another bootloader)")

        korvane = subprocess.Popen([str(program)], env=world.environment(base, socket_path))
        children.append(korvane)
        print(f"demo: korvane (pid {korvane.pid}), its settings, temporary files and wine prefix "
              f"(driver {DRIVER_INSTALLED}) in {world.home}; close its window to stop the demo",
              flush=True)
        signal.signal(signal.SIGTERM, lambda *_: korvane.terminate())
        try:
            code = korvane.wait()
        except KeyboardInterrupt:
            korvane.terminate()
            code = korvane.wait()
        print(f"demo: korvane ended with exit code {code}; stopping")
    finally:
        for child in reversed(children):
            if child.poll() is None:
                if child.stdin:
                    child.stdin.close()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        if server:
            server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print("demo: stopped")


if __name__ == "__main__":
    main()
