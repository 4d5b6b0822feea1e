#!/usr/bin/env bash
# Alignment on N generated 24-megapixel 16-bit TIFF frames with motion (shift, rotation, breathing; default 10):
# the per-frame costs of both alignment paths and the warp, then the main job (pyramid, alignment, breathing,
# crop) and the mean and median jobs end to end against the same jobs with --align 0: wall time and peak
# resident memory (GNU time).
# Usage: bench/align_bench.sh [frames] [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-10}"
work="${2:-${TMPDIR:-/tmp}/tv_align_bench}"
ninja -C "$ROOT/build" tamrivolen_engine make_sample_stack bench_align >/dev/null
if [ ! -f "$work/n$frames/list.txt" ]; then
    "$ROOT/build/make_sample_stack" --out "$work/n$frames" --width 6000 --height 4000 --frames "$frames" \
        --shift 60 --rotate 0.01 --breathing 0.02 >/dev/null
fi
list="$work/n$frames/list.txt"
cat $(cat "$list") >/dev/null  # warm the page cache
"$ROOT/build/bench_align" "$list"
for mode in pyramid mean median; do
    for align in 1 0; do
        /usr/bin/time -f "$mode --align $align: %e s wall, %M KB peak resident" \
            "$ROOT/build/tamrivolen_engine" --stack --mode "$mode" --align "$align" --input-list "$list" \
            --output "$work/${mode}_align$align.tif" >/dev/null
    done
done
