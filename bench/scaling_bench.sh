#!/usr/bin/env bash
# Whether the engine's cost grows with pixels x frames alone: the main job (pyramid, alignment, crop) on 10
# generated frames with motion of 6, 12, 24 and 48 megapixels, with wall time, CPU time, seconds per
# megapixel-frame and peak resident memory (GNU time). Stacks are generated once into the work directory.
# Usage: bench/scaling_bench.sh [frames] [work directory] [mode]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-10}"
work="${2:-${TMPDIR:-/tmp}/tv_scaling_bench}"
mode="${3:-pyramid}"
ninja -C "$ROOT/build" tamrivolen_engine make_sample_stack >/dev/null
printf "%-6s %-11s %9s %9s %15s %10s\n" MP size "wall s" "cpu s" "ms per MP-frame" "peak MiB"
for size in 3000x2000 4243x2828 6000x4000 8485x5657; do
    w="${size%x*}" h="${size#*x}"
    if [ ! -f "$work/$size/list.txt" ]; then
        "$ROOT/build/make_sample_stack" --out "$work/$size" --width "$w" --height "$h" --frames "$frames" \
            --shift $((w / 100)) --rotate 0.01 --breathing 0.02 >/dev/null
    fi
    cat $(cat "$work/$size/list.txt") >/dev/null  # from the page cache
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$ROOT/build/tamrivolen_engine" --stack --mode "$mode" \
        --input-list "$work/$size/list.txt" --output "$work/result_$size.tif" >/dev/null
    read -r wall user sys peak <"$work/time.txt"
    awk -v s="$size" -v w="$wall" -v u="$user" -v y="$sys" -v p="$peak" -v W="$w" -v H="$h" -v n="$frames" \
        'BEGIN { mp = W * H / 1e6; printf "%-6.1f %-11s %9.2f %9.2f %15.2f %10.0f\n", mp, s, w, u + y, 1000 * w / (mp * n), p / 1024 }'
done
