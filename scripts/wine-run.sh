#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine, in the build's own prefix (made on first
# use, never ~/.wine), without wine's debug output. CTest runs every Windows test through this.
#
#     scripts/wine-run.sh PROGRAM.exe ARGS...
#     scripts/wine-run.sh --session COMMAND ARGS...   the prefix's wine server is kept running
#                                                     while COMMAND runs, and ended after it
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${KORVANE_WINEPREFIX:-$top/build/windows/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

if [[ ! -f "$WINEPREFIX/.korvane-ready" ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Tests start in parallel: one makes the prefix, the others wait for it.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ ! -f "$WINEPREFIX/.korvane-ready" ]]; then
        wineboot -i >/dev/null 2>&1
        wineserver -w
        touch "$WINEPREFIX/.korvane-ready"
    fi
    flock -u 9
    exec 9>&-
fi

if [[ "${1:-}" == --session ]]; then
    shift
    wineserver -p
    # The prefix's services start with the first program and live as long as the server: started
    # here, they hold none of a test's output pipes open (CTest would wait on those until its
    # time-out).
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    status=0
    "$@" || status=$?
    wineserver -k || true
    exit $status
fi

exec wine "$@"
