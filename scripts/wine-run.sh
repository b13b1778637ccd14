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

if [[ ! -f "$WINEPREFIX/.korvane-ready" || ! -f "$WINEPREFIX/.korvane-no-crash-dialog" ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Tests start in parallel: one makes the prefix, the others wait for it.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ ! -f "$WINEPREFIX/.korvane-ready" ]]; then
        wineboot -i >/dev/null 2>&1
        wineserver -w
        touch "$WINEPREFIX/.korvane-ready"
    fi
    # A program that crashes ends at once, with wine's backtrace on its error output, instead of
    # waiting on wine's crash dialog (which would hold a test until CTest's limit).
    if [[ ! -f "$WINEPREFIX/.korvane-no-crash-dialog" ]]; then
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            >/dev/null 2>&1
        wineserver -w
        touch "$WINEPREFIX/.korvane-no-crash-dialog"
    fi
    flock -u 9
    exec 9>&-
fi

if [[ "${1:-}" == --session ]]; then
    shift
    wineserver -p
    # The prefix's services and its desktop start with the first program that needs them, with
    # that program's output as theirs, and a test whose output they hold stays running for CTest
    # until they end. The services live as long as the server, but the desktop ends a second
    # after the last program on it does, and would start again with a test's output. So a
    # command prompt of the session's own starts them and stays on the desktop until the end,
    # reading commands from this script; its answer to the first says that it is up.
    keeper_output=$(mktemp)
    exec 8> >(exec wine cmd.exe >"$keeper_output" 2>&1)
    echo "echo korvane-session-ready" >&8
    for _ in $(seq 600); do
        grep -q korvane-session-ready "$keeper_output" && break
        sleep 0.2
    done
    status=0
    "$@" 8>&- || status=$?
    exec 8>&-
    wineserver -k || true
    rm -f "$keeper_output"
    exit $status
fi

exec wine "$@"
