#!/usr/bin/env bash
# Brings every build and test dependency onto a Debian 12 machine. Safe to run again:
# packages already installed and npm data already fetched are left alone.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps_dir=${KORVANE_DEPS_DIR:-$top/build/_deps}

packages=(
    g++ cmake ninja-build pkg-config make git ca-certificates curl openssl python3
    libasio-dev libfmt-dev libusb-1.0-0-dev libserialport-dev
    libcurl4-openssl-dev libssl-dev zlib1g-dev libtomlplusplus-dev
    libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-svg-dev libgl-dev
    # The stand-in of the installer signature check, and what its tests build and sign with.
    osslsigncode msitools
    # The Linux folder opener (the Logging card's logs folder) starts xdg-open.
    xdg-utils
)
# The Windows cross build (make test-windows): the cross compiler, wine to run its tests, zlib for
# Windows, and what takes Debian's sources of the other libraries (scripts/windows-deps.sh).
if [[ "${KORVANE_WINDOWS:-}" == 1 ]]; then
    packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
        libz-mingw-w64-dev googletest dpkg-dev xz-utils perl)
fi
# npm fetches the pinned data packages; a machine with its own Node.js keeps it.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Pinned npm packages used as data only: name@version, sha512 integrity, files to keep.
fetch_npm() {
    local spec=$1 integrity=$2 dest=$3
    shift 3
    if [[ -f "$dest/.complete" ]] && [[ "$(cat "$dest/.complete")" == "$integrity" ]]; then
        return
    fi
    local work
    work=$(mktemp -d)
    trap 'rm -rf "$work"' RETURN
    (cd "$work" && npm pack --silent "$spec" >/dev/null)
    local tarball
    tarball=$(ls "$work"/*.tgz)
    local got
    got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
    if [[ "$got" != "$integrity" ]]; then
        echo "install-deps: $spec does not match its pinned digest" >&2
        exit 1
    fi
    rm -rf "$dest"
    mkdir -p "$dest"
    local f
    for f in "$@"; do
        tar -xzf "$tarball" -C "$work" "package/$f"
        mkdir -p "$dest/$(dirname "$f")"
        cp "$work/package/$f" "$dest/$f"
    done
    echo "$integrity" >"$dest/.complete"
}

fetch_npm inter-font@3.19.0 \
    'sha512-LKPEweQxslLgp6VaTZuz8vRC8dHsAMy8b28yipwQgcKlYSYJH//lCsLGXpH9cjOQ61K4SiEWCSrItVs8c9As4A==' \
    "$deps_dir/inter-font" \
    ttf/Inter-Regular.ttf ttf/Inter-Medium.ttf ttf/Inter-SemiBold.ttf LICENSE.md
fetch_npm @expo-google-fonts/montserrat@0.2.3 \
    'sha512-9imhwIs6j5uyTkTxoNplC5T8ERES1W98ZgF7kf7OaypnbcoLoIW0wKH6oudecZyiEqoSktC7epkRpj+UEUvzWg==' \
    "$deps_dir/montserrat" \
    Montserrat_600SemiBold.ttf README.md
fetch_npm esptool-js@0.7.0 \
    'sha512-9wHuW/s9t4Vs6HKcr3pra3gbRVWwaN0eabMWodWH4KEJHEYZxgmWwZ3s0F4xcWVCZOc/L98bGZ4uWoZvR8KBKA==' \
    "$deps_dir/flasher-stub" \
    lib/targets/stub_flasher/esp32s3.json LICENSE
