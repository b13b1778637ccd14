#!/usr/bin/env bash
# Runs the window check (korvane_window_check) under wine on a virtual display of its own: an X
# server without a screen and a wine desktop on it. The tests' wine session has no display, so the
# check gets a desktop of its own, on which the program it starts shows its window.
#
#     window_under_wine.sh WINE_RUN CHECK.exe PROGRAM.exe TITLE
set -euo pipefail

[[ $# -eq 4 ]] || { echo "usage: window_under_wine.sh WINE_RUN CHECK.exe PROGRAM.exe TITLE" >&2; exit 2; }
wine_run=$1 check=$2 program=$3 title=$4

work=$(mktemp -d)
xvfb=
finish() {
    if [[ -n "$xvfb" ]]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap finish EXIT

# The server picks a free display and writes its number when it is ready for clients.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 300); do
    [[ -s "$work/display" ]] && break
    if ! kill -0 "$xvfb" 2>/dev/null; then
        echo "the X server did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
[[ -s "$work/display" ]] || { echo "the X server gave no display" >&2; exit 1; }
export DISPLAY=:$(head -1 "$work/display")

# wine's desktop program does not pass on the status of what it starts: the check writes it.
"$wine_run" explorer "/desktop=korvane-window-$$,1280x800" "$check" "$program" "$title" \
    "$work/result" || true
if [[ ! -s "$work/result" ]]; then
    echo "the window check left no result" >&2
    exit 1
fi
exit "$(tr -dc 0-9 <"$work/result")"
