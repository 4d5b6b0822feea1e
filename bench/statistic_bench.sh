#!/usr/bin/env bash
# Mean, max, min and median of N generated 24-megapixel 16-bit TIFF frames (default 20): wall time of the engine
# against the time to only decode the same frames, and the engine's peak resident memory (GNU time).
# Usage: bench/statistic_bench.sh [frames] [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-20}"
work="${2:-${TMPDIR:-/tmp}/tv_statistic_bench}"
ninja -C "$ROOT/build" tamrivolen_engine make_sample_stack bench_read_frames >/dev/null
if [ ! -f "$work/n$frames/list.txt" ]; then
    "$ROOT/build/make_sample_stack" --out "$work/n$frames" --width 6000 --height 4000 --frames "$frames" >/dev/null
fi
list="$work/n$frames/list.txt"
cat $(cat "$list") >/dev/null  # warm the page cache
echo "frames: $frames of 6000x4000 16-bit RGB"
echo "decode only: $("$ROOT/build/bench_read_frames" "$list") s"
for mode in mean max min median; do
    /usr/bin/time -f "$mode: %e s wall, %M KB peak resident" \
        "$ROOT/build/tamrivolen_engine" --stack --align 0 --mode "$mode" --input-list "$list" \
        --output "$work/$mode.tif" >/dev/null
done
