#!/usr/bin/env bash
# Runs a command several times in a row on two cores that busy loops keep loaded as well, as a
# busy CI machine of two cores would: the command and the loops are pinned to the same cores, so
# the command has about half of them. Stops at the first run that fails.
#
#     scripts/on-busy-cores.sh [--cores 0,1] [--runs 5] COMMAND ARGS...
#
# e.g. the three stages of CI, each five times (a build's first run builds, later ones only test):
#     scripts/on-busy-cores.sh make test
#     scripts/on-busy-cores.sh make test PRESET=asan-no-gui
#     scripts/on-busy-cores.sh make test-windows
set -euo pipefail

cores=0,1
runs=5
while [[ $# -gt 0 ]]; do
    case $1 in
    --cores) cores=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
    esac
done
[[ $# -gt 0 ]] || { echo "usage: on-busy-cores.sh [--cores LIST] [--runs N] COMMAND ARGS..." >&2; exit 2; }

loops=()
stop_loops() { ((${#loops[@]})) && kill "${loops[@]}" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_loops EXIT
IFS=, read -ra pinned <<<"$cores"
for core in "${pinned[@]}"; do
    taskset -c "$core" bash -c 'while :; do :; done' &
    loops+=($!)
done

count=$(nproc --all)
for ((run = 1; run <= runs; run++)); do
    started=$SECONDS
    status=0
    # The Makefile's jobs follow nproc, which counts the cores the command may use, as on CI.
    taskset -c "$cores" "$@" || status=$?
    echo "on-busy-cores: run $run of $runs on cores $cores (of $count) with ${#pinned[@]} busy" \
        "loops: status $status in $((SECONDS - started)) s" >&2
    ((status == 0)) || exit "$status"
done
