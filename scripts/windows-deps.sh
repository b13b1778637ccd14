#!/usr/bin/env bash
# Cross-builds, for Windows x86-64, the libraries the Windows build needs and Debian has no mingw
# package of, from Debian 12's own source packages: OpenSSL, libcurl (HTTP and HTTPS only),
# libusb, and GoogleTest from /usr/src/googletest. Each lands in build/_deps/windows once, with a
# stamp naming the version built; a run with every stamp in place does nothing. The header-only
# libraries (asio, fmt, toml++, cpp-httplib) are linked from the Debian packages into a folder of
# their own, so that the cross compiler sees them without the host's other headers.
#
# The sources come through apt-get source, from deb-src entries made from the machine's own Debian
# entries (scripts/apt-source-entries.py) and kept under build/ (the machine's apt configuration is
# left alone), so they are checked against Debian's signed archive like any package.
set -euo pipefail
shopt -s inherit_errexit

top=$(cd "$(dirname "$0")/.." && pwd)
deps=${KORVANE_WINDOWS_DEPS:-$top/build/_deps/windows}
jobs=${JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
toolchain=$top/cmake/mingw-w64-x86_64.cmake
# OpenSSL, libcurl and GoogleTest are built to be tested, as the program is (the `windows` preset):
# at -O1, which builds in less time than their own -O2 or -O3 (libusb, whose build turns some of
# -O1's warnings into errors, keeps its own, and takes a minute).
optimise="-O1 -DNDEBUG"
mkdir -p "$deps/src" "$deps/lib/pkgconfig" "$deps/include"

# --- Debian's sources, through a private apt state -------------------------------------------
apt_dir=$deps/apt
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root" -qq
)
apt_ready=false
fetch_source() {  # package [version] -> prints the folder of its unpacked source
    local package=$1 wanted=${2:-}
    if ! $apt_ready; then
        mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        # The machine's own Debian entries, as deb-src: its mirror, proxy and keyring.
        if ! python3 "$top/scripts/apt-source-entries.py" /etc "$apt_dir" >"$apt_dir/sources.list"; then
            echo "windows-deps: this machine's apt configuration has no Debian entry to take the sources from" >&2
            exit 1
        fi
        apt-get "${apt_opts[@]}" update >&2
        apt_ready=true
    fi
    # The archive may no longer hold every version its index names: newest first, the first
    # that comes whole.
    local work=$deps/src/$package version
    local versions
    if [[ -n "$wanted" ]]; then
        versions=$wanted
    else
        versions=$(apt-cache "${apt_opts[@]}" showsrc "$package" | awk '/^Version:/ {print $2}' |
            sort -rV)
    fi
    for version in $versions; do
        rm -rf "$work"
        mkdir -p "$work"
        if (cd "$work" && apt-get "${apt_opts[@]}" source "$package=$version" >&2 2>/dev/null); then
            break
        fi
        version=
    done
    [[ -n "$version" ]] || { echo "windows-deps: no source of $package could be fetched" >&2; exit 1; }
    local dir
    dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
    echo "$version" >"$dir/.debian-version"
    echo "$dir"
}

stamp_ok() { [[ -f "$deps/.stamp-$1" ]]; }
stamp() { cp "$2/.debian-version" "$deps/.stamp-$1" 2>/dev/null || echo "$3" >"$deps/.stamp-$1"; }

build_libraries() {
    # --- header-only libraries from the Debian packages ------------------------------------------
    host=$deps/host/include
    mkdir -p "$host"
    for h in asio asio.hpp fmt toml++; do
        ln -sfn "/usr/include/$h" "$host/$h"
    done
    # Debian's cpp-httplib package is the header split from a compiled library; its source package
    # holds the whole header, which the Windows tests use as such.
    if ! stamp_ok cpp-httplib; then
        src=$(fetch_source cpp-httplib)
        mkdir -p "$deps/include/httplib"
        cp "$src/httplib.h" "$deps/include/httplib/httplib.h"
        stamp cpp-httplib "$src"
        rm -rf "$deps/src/cpp-httplib"
    fi
    cat >"$deps/lib/pkgconfig/cpp-httplib.pc" <<EOF
Name: cpp-httplib
Description: the header of Debian's source package, for the Windows build
Version: $(cat "$deps/.stamp-cpp-httplib")
Cflags: -I$deps/include/httplib -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
EOF

    # --- OpenSSL: the libraries only -------------------------------------------------------------
    # Without the algorithms, protocols and formats neither libcurl's HTTPS, the test servers nor our
    # own code use (hashes, X.509, RSA and EC keys, TLS 1.2 and 1.3 stay), which is most of what the
    # stage's two cores would spend on it.
    openssl_unused=(
        no-legacy no-aria no-bf no-blake2 no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4
        no-rc5 no-rmd160 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-siphash no-gost no-ocb
        no-srp no-ssl3 no-dtls no-sctp no-srtp no-comp no-ct no-cms no-ts no-ocsp no-ec2m no-rfc3779
    )
    if ! stamp_ok openssl; then
        echo "windows-deps: building OpenSSL" >&2
        src=$(fetch_source openssl)
        (
            cd "$src"
            ./Configure mingw64 --cross-compile-prefix=$triplet- --prefix="$deps" --libdir=lib \
                no-shared no-tests no-module no-engine no-dso no-capieng \
                no-ui-console "${openssl_unused[@]}" -D_WIN32_WINNT=0x0A00 $optimise >/dev/null
            make -j"$jobs" build_libs >/dev/null
            make install_dev >/dev/null
        )
        stamp openssl "$src"
        rm -rf "$deps/src/openssl"
    fi

    # --- libcurl: HTTP and HTTPS through OpenSSL, static ----------------------------------------
    if ! stamp_ok curl; then
        echo "windows-deps: building libcurl" >&2
        src=$(fetch_source curl)
        # With the results of its configure checks for this cross compiler given beforehand.
        cmake -C "$top/cmake/curl-mingw-checks.cmake" -S "$src" -B "$src/_build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVANE_WINDOWS_DEPS="$deps" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$optimise" \
            -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
            -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
            -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF \
            -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
            -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
            -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none \
            -DCMAKE_CROSSCOMPILING_EMULATOR="" >/dev/null
        cmake --build "$src/_build" -j "$jobs" >/dev/null
        cmake --install "$src/_build" >/dev/null
        stamp curl "$src"
        rm -rf "$deps/src/curl"
    fi
    # curl 7.88's pkg-config file leaves out the define its static library needs on Windows (without
    # it the headers declare the functions as imports from a DLL).
    sed -i '/^Cflags:/{/CURL_STATICLIB/!s/$/ -DCURL_STATICLIB/}' "$deps/lib/pkgconfig/libcurl.pc"
    # It names OpenSSL's archives by their paths, which CMake's pkg-config module passes as link
    # options ahead of every object, where they resolve nothing: by name (-L names their folder)
    # they follow libcurl as its libraries.
    sed -i -E '/^Libs/{s#[^ ]*/libssl\.a#-lssl#g; s#[^ ]*/libcrypto\.a#-lcrypto#g}' \
        "$deps/lib/pkgconfig/libcurl.pc"

    # --- libusb ----------------------------------------------------------------------------------
    if ! stamp_ok libusb; then
        echo "windows-deps: building libusb" >&2
        src=$(fetch_source libusb-1.0)
        (
            cd "$src"
            [[ -x configure ]] || autoreconf -fi >/dev/null
            ./configure --host=$triplet --prefix="$deps" --disable-shared --enable-static \
                CC=$triplet-gcc-posix >/dev/null
            make -j"$jobs" -C libusb >/dev/null
            make -C libusb install >/dev/null
            cp libusb-1.0.pc "$deps/lib/pkgconfig/"
        )
        stamp libusb "$src"
        rm -rf "$deps/src/libusb-1.0"
    fi

    # --- GoogleTest, from the Debian package's sources -------------------------------------------
    # Its C++ shares inline functions with the tests, so it is built as they are: the stamp names
    # the toolchain's -fno-ipa-ra too, so that a copy built before that flag is built again.
    gtest_version="$(dpkg-query -W -f='${Version}' googletest) -fno-ipa-ra"
    if ! stamp_ok googletest || [[ "$(cat "$deps/.stamp-googletest")" != "$gtest_version" ]]; then
        echo "windows-deps: building GoogleTest" >&2
        build=$deps/src/googletest
        rm -rf "$build"
        cmake -S /usr/src/googletest -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DKORVANE_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_FLAGS_RELEASE="$optimise" -DCMAKE_INSTALL_PREFIX="$deps" \
            -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="" \
            >/dev/null
        cmake --build "$build" -j "$jobs" >/dev/null
        cmake --install "$build" >/dev/null
        echo "$gtest_version" >"$deps/.stamp-googletest"
        rm -rf "$build"
    fi
}

# --- Qt 6 for the window, cached outside the clone --------------------------------------------
# Static Qt Core, Gui, Widgets and Test from Debian's qt6-base source, of the very version of the
# host's Qt, whose moc, rcc and uic the cross build uses (no host build of Qt's tools). It takes
# about an hour of processor time, so it is built once per key (version, options, patch and
# toolchain) into the user's cache folder, where every clone on the machine finds it:
#   ${KORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/korvane}/qt-<version>-<key>
# It is built in a temporary folder and renamed into place when whole, so an interrupted build is
# never taken for a finished one; concurrent runs wait for each other on a lock.
qt_options=(
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$optimise"
    "-DCMAKE_CXX_FLAGS_RELEASE=$optimise" -DBUILD_SHARED_LIBS=OFF
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_openssl=OFF
    # Without OpenGL as an input rather than as a feature: 6.4's Windows platform plugin still
    # names OpenGL's static context when only the feature is off.
    -DINPUT_opengl=no -DFEATURE_direct2d=OFF
    # Debian's source has no wintab.h.
    -DFEATURE_tabletevent=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_pkg_config=OFF -DFEATURE_androiddeployqt=OFF
)
qt_patch=$top/cmake/qt6-base-mingw.patch
qt_toolchain=$top/cmake/mingw-w64-qt.cmake
qt_debian_version() { dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null; }

# Prints the folder of the cached Qt for this key (whether or not it is there yet).
qt_prefix() {
    local version key cache
    version=$(qt_debian_version)
    key=$({
        echo "$version"
        printf '%s\n' "${qt_options[@]}"
        cat "$qt_patch" "$qt_toolchain"
    } | sha256sum | cut -c1-12)
    cache=${KORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}
    echo "$cache/qt-${version%%[+-]*}-$key"
}

build_qt() {
    local version prefix cache
    version=$(qt_debian_version)
    [[ -n "$version" ]] || { echo "windows-deps: the host's Qt (qt6-base-dev) is missing" >&2; exit 1; }
    prefix=$(qt_prefix)
    cache=$(dirname "$prefix")
    if [[ ! -f "$prefix/.stamp" ]]; then
        mkdir -p "$cache"
        exec 9>"$cache/qt.lock"
        if ! flock -n 9; then
            echo "windows-deps: waiting for another build of Qt in $cache" >&2
            flock 9
        fi
        if [[ ! -f "$prefix/.stamp" ]]; then
            # Under the lock no other build runs: what is left of an interrupted one goes.
            rm -rf "$cache"/.qt-build-*
            local work src
            work=$(mktemp -d "$cache/.qt-build-XXXXXX")
            echo "windows-deps: building Qt $version for Windows into $prefix (about an hour of" \
                "processor time; once per machine)" >&2
            src=$(fetch_source qt6-base "$version")
            patch -d "$src" -p1 --quiet <"$qt_patch"
            cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$qt_toolchain" \
                -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr \
                -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
                "${qt_options[@]}" >"$work/configure.log" 2>&1 ||
                { tail -40 "$work/configure.log" >&2; exit 1; }
            cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 ||
                { grep -B2 -A20 'FAILED:' "$work/build.log" | head -80 >&2; exit 1; }
            # Installed at its final path's name, into the temporary folder.
            cmake --install "$work/build" --prefix "$work/qt" >/dev/null
            {
                echo "qt6-base $version"
                echo "patch $(sha256sum <"$qt_patch" | cut -d' ' -f1)"
                printf 'option %s\n' "${qt_options[@]}"
            } >"$work/qt/.stamp"
            mv -T "$work/qt" "$prefix"
            rm -rf "$work" "$deps/src/qt6-base"
        fi
        exec 9>&-
    fi
    # The `windows` preset finds it through this link.
    ln -sfn "$prefix" "$deps/qt"
}

parts=("$@")
[[ ${#parts[@]} -gt 0 ]] || parts=(libraries qt)
for part in "${parts[@]}"; do
    case $part in
    libraries) build_libraries ;;
    qt) build_qt ;;
    prefix) qt_prefix ;;
    *) echo "usage: windows-deps.sh [libraries] [qt] [prefix]" >&2; exit 2 ;;
    esac
done
