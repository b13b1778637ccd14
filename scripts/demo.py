#!/usr/bin/env python3
"""Starts Korvane against the simulated hardware and a local HTTPS release bucket, without network.

    scripts/demo.py BUILD_DIR        (make demo builds BUILD_DIR first)

It starts, and prints:
  - a release bucket on https://127.0.0.1 with a certificate authority made now, holding firmware
    releases for each channel (Stable through a bridge release, Beta, Nightly), a newer release of
    the application and of the J2534 driver, all with notes in Markdown, and a sink for telemetry;
  - korvane-sim with two boards: "older" runs firmware 1.4.2 (an update to 1.6.0 goes through the
    bridge 1.5.0), "bootloader" runs 1.6.0 but booted through a bootloader other than the one the
    program carries, so it is offered a bootloader update;
  - the program, with its settings in a private folder.
When the window closes it stops everything and removes what it made.
"""

import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path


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


NOTES = {
    "1.5.0": "## Firmware 1.5.0\n\nA bridge release: it prepares the device for **1.6.0**.\n",
    "1.6.0": "## Firmware 1.6.0\n\n- Faster ISO 15765 transfers\n- The access point remembers its channel\n"
             "- Fixes a rare stall after a restart\n",
    "1.7.0-beta.1": "## Firmware 1.7.0 beta 1\n\nTry the new Wi-Fi roaming before it reaches Stable.\n",
    "1.7.0-nightly.20250115": "## Nightly build\n\nThe latest changes. *Expect rough edges.*\n",
}


def bucket_files(base: str):
    files = {}

    def release(version, path, bridge_from=None):
        image = firmware_image(version)
        href = f"{base}/images/korvane-{version}.bin"
        files[f"/images/korvane-{version}.bin"] = image
        doc = {"schemaVersion": 3, "version": version, "protocolVersion": 1, "hardwareRevision": 2,
               "releasedAt": "2025-01-15T09:00:00Z", "releaseNotes": NOTES[version],
               "image": {"href": href, "sha256": hashlib.sha256(image).hexdigest()}}
        if bridge_from:
            doc["requires"] = {"firmware": bridge_from}
            doc["bridge"] = f"{base}/korvane/bridges/1.5.0.json"
        files[path] = json.dumps(doc, indent=2).encode()

    release("1.5.0", "/korvane/bridges/1.5.0.json")
    release("1.6.0", "/korvane/manifest.json", bridge_from="1.5.0")
    release("1.7.0-beta.1", "/korvane/beta/manifest.json", bridge_from="1.5.0")
    release("1.7.0-nightly.20250115", "/korvane/nightly/manifest.json", bridge_from="1.5.0")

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
        "schemaVersion": 1, "version": "1.3.0", "releasedAt": "2025-01-10",
        "releaseNotes": "## J2534 Driver 1.3.0\n\n- Works with more diagnostic programs\n",
        "installer": download("korvane-j2534-1.3.0.msi"),
    }, indent=2).encode()
    return files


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
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    program, simulator = build / "gui" / "korvane", build / "sim" / "korvane-sim"
    for f in (program, simulator):
        if not f.exists():
            sys.exit(f"demo: {f} is missing; run make demo")
    digest = built_in_bootloader_digest(build)

    work = Path(tempfile.mkdtemp(prefix="korvane-demo-"))
    children = []
    server = None
    try:
        ca, cert, key = make_certificates(work)
        files = {}
        server = Bucket(("127.0.0.1", 0), make_handler(files))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        base = f"https://127.0.0.1:{server.server_address[1]}"
        files.update(bucket_files(base))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(f"demo: release bucket {base} (CA {ca})")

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

        # Both speak the protocol version this program supports, as the releases do.
        command(cmd="add", name="older", version="1.4.2", protocol=1, boot_digest=digest, ports=[1])
        command(cmd="add", name="bootloader", version="1.6.0", protocol=1, ports=[2])
        print(f"demo: korvane-sim on {socket_path} with the boards \"older\" (firmware 1.4.2) and "
              f"\"bootloader\" (firmware 1.6.0, another bootloader)")

        home = work / "home"
        env = dict(os.environ,
                   KORVANE_SIM_BUS=str(socket_path),
                   KORVANE_RELEASES_BASE_URL=base,
                   KORVANE_CA_FILE=str(ca),
                   KORVANE_FARO_COLLECTOR_URL=f"{base}/collect/00000000000000000000000000000000",
                   XDG_CONFIG_HOME=str(home / "config"),
                   XDG_DATA_HOME=str(home / "data"),
                   WINEPREFIX=str(home / "wine"))
        korvane = subprocess.Popen([str(program)], env=env)
        children.append(korvane)
        print(f"demo: korvane (pid {korvane.pid}), settings in {home / 'config' / 'Korvane'}; "
              f"close its window to stop the demo", flush=True)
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
