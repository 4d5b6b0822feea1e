#!/usr/bin/env bash
# Stacks every folder below ROOT that holds a list.txt into ROOT/<folder>.tif, JOBS at a time (2 by default),
# each job pinned to its own share of the processors, so that its row threads do not fight the others'. Each runs
# from its folder, so a list may name its frames relative to it (ls *.jpg > list.txt).
#   examples/many_stacks.sh ROOT [engine options...]        ENGINE=/path/to/tamrivolen_engine JOBS=4
set -euo pipefail
root="$1"
shift
jobs="${JOBS:-2}"
share=$(( $(nproc) / jobs > 0 ? $(nproc) / jobs : 1 ))
export ENGINE="${ENGINE:-tamrivolen_engine}" SHARE="$share" CPUS="$(nproc)"
find "$(realpath "$root")" -mindepth 2 -name list.txt -printf '%h\0' | sort -z |
    xargs -0 -r -P "$jobs" --process-slot-var=SLOT -I{} bash -c '
        first=$(( SLOT * SHARE % CPUS )); last=$(( first + SHARE - 1 ))
        cd "$1" && taskset -c "$first-$last" "$ENGINE" --stack --input-list list.txt --output "$1.tif" "${@:2}" \
            > "$1.log" 2>&1 || { echo "failed: $1 (see $1.log)"; exit 1; }
        echo "stacked: $1.tif"' _ {} "$@"
