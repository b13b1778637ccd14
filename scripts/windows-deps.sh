#!/usr/bin/env bash
# Cross-builds, for Windows x86-64, the libraries the Windows build needs and Debian has no mingw
# package of, from Debian 12's own source packages: OpenSSL, libcurl (HTTP and HTTPS only),
# libusb, GoogleTest from /usr/src/googletest, the whole header of cpp-httplib, and Qt (below).
#
# Each is built once per key into the user's cache folder, outside the clone, where every clone
# and CI run on the machine finds it:
#   ${KORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/korvane}/<name>-<version>-<key>
# The key is a digest of the Debian version (that of the host's own package, whose source is
# built), the commands and options that build it, the cross compiler's toolchain file, and the
# keys of the libraries it is built against. An entry is built in a temporary folder beside it and
# renamed into place only when installed whole, so an interrupted build never passes for a
# finished one (the next build removes what it left); builds wait for each other on one lock. A
# run that finds every entry builds nothing and asks apt nothing.
#
# build/_deps/windows is the clone's view of them: links to every installed file of each entry
# (include/, lib/), `qt` to Qt's folder, and host/include to the header-only libraries of the
# Debian packages (asio, fmt, toml++), so that the cross compiler sees them without the host's
# other headers.
#
# The sources come through apt-get source, from deb-src entries made from the machine's own Debian
# entries (scripts/apt-source-entries.py) and kept under build/ (the machine's apt configuration is
# left alone), so they are checked against Debian's signed archive like any package.
#
#     windows-deps.sh [libraries] [qt]   build what is missing (both when none is named)
#     windows-deps.sh status             say which entries the cache holds, build nothing
#     windows-deps.sh prefix             print Qt's folder in the cache
set -euo pipefail
shopt -s inherit_errexit

top=$(cd "$(dirname "$0")/.." && pwd)
deps=${KORVANE_WINDOWS_DEPS:-$top/build/_deps/windows}
cache=${KORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}
jobs=${JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
toolchain=$top/cmake/mingw-w64-x86_64.cmake
# OpenSSL, libcurl, GoogleTest and Qt are built to be tested, as the program is (the `windows`
# preset): at -O1, which builds in less time than their own -O2 or -O3 (libusb, whose build turns
# some of -O1's warnings into errors, keeps its own, and takes a minute).
optimise="-O1 -DNDEBUG"

# --- Debian's sources, through a private apt state -------------------------------------------
apt_dir=$deps/apt
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root" -qq
)
apt_ready=false
fetch_source() {  # package version folder -> prints the folder of its unpacked source
    local package=$1 wanted=$2 work=$3/src version versions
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
    # The host package's own version first. The archive may no longer hold it (a machine whose
    # packages are older than its index): then the newest that comes whole.
    versions="$wanted $(apt-cache "${apt_opts[@]}" showsrc "$package" |
        awk '/^Version:/ {print $2}' | sort -rV)"
    for version in $versions; do
        rm -rf "$work"
        mkdir -p "$work"
        if (cd "$work" && apt-get "${apt_opts[@]}" source "$package=$version" >&2 2>/dev/null); then
            break
        fi
        version=
    done
    [[ -n "$version" ]] || { echo "windows-deps: no source of $package could be fetched" >&2; exit 1; }
    [[ "$version" == "$wanted" ]] ||
        echo "windows-deps: the archive has no source of $package $wanted; building $version" >&2
    find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
}

# --- The cache's entries ---------------------------------------------------------------------
# The source version of a host package: the Debian version each library is built at.
# Empty while the package is not installed (before the install step).
host_version() { dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true; }

# entry_prefix NAME VERSION KEY-MATERIAL... : prints the entry's folder (whether or not it is
# there yet); the key is a digest of the version and the material.
entry_prefix() {
    local name=$1 version=$2 key
    shift 2
    key=$({
        echo "$version"
        printf '%s\n' "$@"
    } | sha256sum | cut -c1-12)
    version=${version#*:}
    echo "$cache/$name-${version%%[+-]*}-$key"
}

# Builds take turns on one lock; the first run to take it removes what interrupted builds left,
# since no other build runs then. It is held until this script ends.
locked=false
take_lock() {
    $locked && return
    mkdir -p "$cache"
    exec 9>"$cache/build.lock"
    if ! flock -n 9; then
        echo "windows-deps: waiting for another build in $cache" >&2
        flock 9
    fi
    rm -rf "$cache"/.build-* "$cache"/.qt-build-*
    locked=true
}

# cached PREFIX VERSION FUNCTION : makes the entry PREFIX unless it is there. FUNCTION is called
# as FUNCTION WORK OUT with a fresh WORK folder, and installs into OUT what is to stand at PREFIX
# (naming PREFIX wherever its files name their own folder).
cached() {
    local prefix=$1 version=$2 build=$3 work
    [[ -f "$prefix/.stamp" ]] && return
    take_lock
    [[ -f "$prefix/.stamp" ]] && return
    work=$(mktemp -d "$cache/.build-XXXXXX")
    "$build" "$work" "$work/out"
    echo "$version" >"$work/out/.stamp"
    mv -T "$work/out" "$prefix"
    rm -rf "$work"
}

# A build that installs with DESTDIR: moves WORK/dest/PREFIX to OUT.
from_destdir() { mv -T "$1/dest$2" "$3"; }

# Links every file of an entry into the clone's view.
link_entry() {
    local prefix=$1 file
    (cd "$prefix" && find . -mindepth 1 ! -type d ! -name .stamp -printf '%P\n') |
        while IFS= read -r file; do
            mkdir -p "$deps/$(dirname "$file")"
            ln -sfn "$prefix/$file" "$deps/$file"
        done
}

# --- The libraries ---------------------------------------------------------------------------
# Without the algorithms, protocols and formats neither libcurl's HTTPS, the test servers nor our
# own code use (hashes, X.509, RSA and EC keys, TLS 1.2 and 1.3 stay), which is most of what the
# stage's two cores would spend on it.
openssl_options=(
    mingw64 --cross-compile-prefix=$triplet- --libdir=lib no-shared no-tests no-module no-engine
    no-dso no-capieng no-ui-console -D_WIN32_WINNT=0x0A00
    no-legacy no-aria no-bf no-blake2 no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4
    no-rc5 no-rmd160 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-siphash no-gost no-ocb
    no-srp no-ssl3 no-dtls no-sctp no-srtp no-comp no-ct no-cms no-ts no-ocsp no-ec2m no-rfc3779
)
build_openssl() {  # WORK OUT
    local src
    src=$(fetch_source openssl "$openssl_version" "$1")
    (
        cd "$src"
        ./Configure "${openssl_options[@]}" --prefix="$openssl_prefix" $optimise >/dev/null
        make -j"$jobs" build_libs >/dev/null
        make install_dev DESTDIR="$1/dest" >/dev/null
    )
    from_destdir "$1" "$openssl_prefix" "$2"
}

# HTTP and HTTPS through OpenSSL, static; with the results of its configure checks for this cross
# compiler given beforehand.
curl_options=(
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$optimise" -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
)
build_curl() {  # WORK OUT
    local src
    src=$(fetch_source curl "$curl_version" "$1")
    cmake -C "$top/cmake/curl-mingw-checks.cmake" -S "$src" -B "$1/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVANE_WINDOWS_DEPS="$deps" \
        -DCMAKE_INSTALL_PREFIX="$curl_prefix" "${curl_options[@]}" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="" >/dev/null
    cmake --build "$1/build" -j "$jobs" >/dev/null
    DESTDIR="$1/dest" cmake --install "$1/build" >/dev/null
    from_destdir "$1" "$curl_prefix" "$2"
    # Its CMake package names OpenSSL in the view of the clone that built it; the build reads
    # its pkg-config file only.
    rm -rf "$2/lib/cmake"
    local pc=$2/lib/pkgconfig/libcurl.pc
    # curl 7.88's pkg-config file leaves out the define its static library needs on Windows
    # (without it the headers declare the functions as imports from a DLL).
    sed -i '/^Cflags:/{/CURL_STATICLIB/!s/$/ -DCURL_STATICLIB/}' "$pc"
    # It names OpenSSL's archives by their paths in the view of the clone that built it, which
    # CMake's pkg-config module would pass as link options ahead of every object, where they
    # resolve nothing: by name, in the folder of OpenSSL's entry, they follow libcurl as its
    # libraries.
    sed -i -E '/^Libs/{s#-L'"$deps"'/lib##g; s#[^ ]*/libssl\.a#-lssl#; s#[^ ]*/libcrypto\.a#-lcrypto#;
        s#-lssl#-L'"$openssl_prefix"'/lib -lssl#; s#[^ ]*/libssl\.a##g; s#[^ ]*/libcrypto\.a##g}' "$pc"
    if grep -q "$deps" "$pc"; then
        echo "windows-deps: libcurl.pc still names the clone's folder $deps" >&2
        exit 1
    fi
}

build_libusb() {  # WORK OUT
    local src
    src=$(fetch_source libusb-1.0 "$libusb_version" "$1")
    (
        cd "$src"
        [[ -x configure ]] || autoreconf -fi >/dev/null
        ./configure --host=$triplet --prefix="$libusb_prefix" --disable-shared --enable-static \
            CC=$triplet-gcc-posix >/dev/null
        # Its Windows backend draws array-bounds warnings from GCC 12: shown only if it fails.
        make -j"$jobs" -C libusb >/dev/null 2>"$1/libusb.log" || { cat "$1/libusb.log" >&2; exit 1; }
        make -C libusb install DESTDIR="$1/dest" >/dev/null 2>&1
        mkdir -p "$1/dest$libusb_prefix/lib/pkgconfig"
        cp libusb-1.0.pc "$1/dest$libusb_prefix/lib/pkgconfig/"
    )
    from_destdir "$1" "$libusb_prefix" "$2"
}

# From the Debian package's sources. Its C++ shares inline functions with the tests, so it is built
# as they are, with the same toolchain (and so -fno-ipa-ra).
build_googletest() {  # WORK OUT
    cmake -S /usr/src/googletest -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DKORVANE_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="$optimise" -DCMAKE_INSTALL_PREFIX="$googletest_prefix" \
        -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="" \
        >/dev/null
    cmake --build "$1/build" -j "$jobs" >/dev/null
    DESTDIR="$1/dest" cmake --install "$1/build" >/dev/null
    from_destdir "$1" "$googletest_prefix" "$2"
}

# Debian's cpp-httplib package is the header split from a compiled library; its source package
# holds the whole header, which the Windows tests use as such.
build_httplib() {  # WORK OUT
    local src
    src=$(fetch_source cpp-httplib "$httplib_version" "$1")
    mkdir -p "$2/include/httplib" "$2/lib/pkgconfig"
    cp "$src/httplib.h" "$2/include/httplib/httplib.h"
    cat >"$2/lib/pkgconfig/cpp-httplib.pc" <<PC
Name: cpp-httplib
Description: the header of Debian's source package, for the Windows build
Version: $httplib_version
Cflags: -I$httplib_prefix/include/httplib -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
PC
}

# Each library's version and folder. What goes into a key: the build's commands (the function's
# text), its options, the toolchain, and the folders of the libraries it is built against.
openssl_version=$(host_version libssl-dev)
curl_version=$(host_version libcurl4-openssl-dev)
libusb_version=$(host_version libusb-1.0-0-dev)
googletest_version=$(host_version googletest)
httplib_version=$(host_version libcpp-httplib-dev)
library_key() { declare -f "build_$1" fetch_source from_destdir; cat "$toolchain"; echo "$optimise"; }
openssl_prefix=$(entry_prefix win-openssl "$openssl_version" "$(library_key openssl)" \
    "${openssl_options[@]}")
curl_prefix=$(entry_prefix win-curl "$curl_version" "$(library_key curl)" "${curl_options[@]}" \
    "$(cat "$top/cmake/curl-mingw-checks.cmake")" "$openssl_prefix")
libusb_prefix=$(entry_prefix win-libusb "$libusb_version" "$(library_key libusb)")
googletest_prefix=$(entry_prefix win-googletest "$googletest_version" "$(library_key googletest)")
httplib_prefix=$(entry_prefix win-cpp-httplib "$httplib_version" "$(library_key httplib)")
libraries=(openssl curl libusb googletest httplib)

# The clone's view is made anew on every run, so that it names only this key's entries.
build_libraries() {
    local library prefix version
    for library in "${libraries[@]}"; do
        version=${library}_version
        [[ -n "${!version}" ]] || {
            echo "windows-deps: the host package of $library is missing (scripts/install-deps.sh)" >&2
            exit 1
        }
    done
    rm -rf "$deps/include" "$deps/lib" "$deps/src" "$deps"/.stamp-*
    mkdir -p "$deps/lib/pkgconfig" "$deps/include"
    for library in "${libraries[@]}"; do
        prefix=${library}_prefix
        version=${library}_version
        if [[ ! -f "${!prefix}/.stamp" ]]; then
            echo "windows-deps: building $library ${!version} for Windows" >&2
            cached "${!prefix}" "$library ${!version}" "build_$library"
        fi
        link_entry "${!prefix}"
    done
    # The header-only libraries from the Debian packages.
    mkdir -p "$deps/host/include"
    for h in asio asio.hpp fmt toml++; do
        ln -sfn "/usr/include/$h" "$deps/host/include/$h"
    done
}

# --- Qt 6 for the window ---------------------------------------------------------------------
# Static Qt Core, Gui, Widgets and Test from Debian's qt6-base source, of the very version of the
# host's Qt, whose moc, rcc and uic the cross build uses (no host build of Qt's tools). It takes
# about an hour of processor time; its key is the version, the options, the patch and its own
# toolchain file.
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
    # What the window never touches: the widgets, dialogs, image formats and styles beyond the
    # buttons, labels, fields, scroll areas, menus, message boxes and text browser it is made of
    # (its style is Fusion), and the document writers (Markdown is only read).
    -DFEATURE_graphicsview=OFF -DFEATURE_mdiarea=OFF -DFEATURE_calendarwidget=OFF
    -DFEATURE_datetimeedit=OFF -DFEATURE_dial=OFF -DFEATURE_lcdnumber=OFF -DFEATURE_undocommand=OFF
    -DFEATURE_undostack=OFF -DFEATURE_undogroup=OFF -DFEATURE_undoview=OFF -DFEATURE_wizard=OFF
    -DFEATURE_columnview=OFF -DFEATURE_dockwidget=OFF -DFEATURE_splashscreen=OFF
    -DFEATURE_fontdialog=OFF -DFEATURE_colordialog=OFF -DFEATURE_filedialog=OFF
    -DFEATURE_inputdialog=OFF -DFEATURE_errormessage=OFF -DFEATURE_progressdialog=OFF
    -DFEATURE_fontcombobox=OFF -DFEATURE_toolbox=OFF -DFEATURE_commandlinkbutton=OFF
    -DFEATURE_keysequenceedit=OFF -DFEATURE_syntaxhighlighter=OFF -DFEATURE_whatsthis=OFF
    -DFEATURE_sessionmanager=OFF -DFEATURE_movie=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF
    -DFEATURE_ico=OFF -DFEATURE_pdf=OFF -DFEATURE_textodfwriter=OFF
    -DFEATURE_textmarkdownwriter=OFF -DFEATURE_style_windowsvista=OFF
    -DFEATURE_itemmodeltester=OFF
)
qt_patch=$top/cmake/qt6-base-mingw.patch
qt_toolchain=$top/cmake/mingw-w64-qt.cmake
qt_debian_version() { dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true; }

# Prints the folder of the cached Qt for this key (whether or not it is there yet).
qt_prefix() {
    local version key
    version=$(qt_debian_version)
    key=$({
        echo "$version"
        printf '%s\n' "${qt_options[@]}"
        cat "$qt_patch" "$qt_toolchain"
    } | sha256sum | cut -c1-12)
    echo "$cache/qt-${version%%[+-]*}-$key"
}

qt_version=$(qt_debian_version)
qt_prefix=$(qt_prefix)
build_qt_entry() {  # WORK OUT
    local src
    src=$(fetch_source qt6-base "$qt_version" "$1")
    patch -d "$src" -p1 --quiet <"$qt_patch"
    cmake -S "$src" -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$qt_toolchain" \
        -DCMAKE_INSTALL_PREFIX="$(qt_prefix)" -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        "${qt_options[@]}" >"$1/configure.log" 2>&1 ||
        { tail -40 "$1/configure.log" >&2; exit 1; }
    cmake --build "$1/build" -j "$jobs" >"$1/build.log" 2>&1 ||
        { grep -B2 -A20 'FAILED:' "$1/build.log" | head -80 >&2; exit 1; }
    # Qt's packages find their folder from where they lie: installed straight into OUT.
    cmake --install "$1/build" --prefix "$2" >/dev/null
}

build_qt() {
    local prefix
    [[ -n "$qt_version" ]] || { echo "windows-deps: the host's Qt (qt6-base-dev) is missing" >&2; exit 1; }
    prefix=$(qt_prefix)
    if [[ ! -f "$prefix/.stamp" ]]; then
        echo "windows-deps: building Qt $qt_version for Windows into $prefix (about an hour of" \
            "processor time; once per machine)" >&2
        cached "$prefix" "$(
            echo "qt6-base $qt_version"
            echo "patch $(sha256sum <"$qt_patch" | cut -d' ' -f1)"
            printf 'option %s\n' "${qt_options[@]}"
        )" build_qt_entry
    fi
    # The `windows` preset finds it through this link.
    mkdir -p "$deps"
    ln -sfn "$prefix" "$deps/qt"
}

# Says, for .ci/run and for anyone who wonders what the next run will build, which entries the
# cache holds. Before the install step the host packages that give the versions are missing, and
# so are the keys.
status() {
    local library prefix version
    echo "cache folder $cache"
    for library in "${libraries[@]}" qt; do
        prefix=${library}_prefix
        version=${library}_version
        if [[ -z "${!version}" ]]; then
            echo "unknown $library: its host package is not installed yet"
        elif [[ -f "${!prefix}/.stamp" ]]; then
            echo "found   ${!prefix}"
        else
            echo "missing ${!prefix}"
        fi
    done
}

parts=("$@")
[[ ${#parts[@]} -gt 0 ]] || parts=(libraries qt)
for part in "${parts[@]}"; do
    case $part in
    libraries) build_libraries ;;
    qt) build_qt ;;
    prefix) qt_prefix ;;
    status) status ;;
    *) echo "usage: windows-deps.sh [libraries] [qt] [status] [prefix]" >&2; exit 2 ;;
    esac
done
