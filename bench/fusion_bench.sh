#!/usr/bin/env bash
# Per-frame cost and peak resident memory (GNU time) of the pyramid, depth-map and weighted accumulators
# on generated 24-megapixel frames (default 4 frames).
# Usage: bench/fusion_bench.sh [frames] [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-4}"
work="${2:-${TMPDIR:-/tmp}/tv_fusion_bench}"
ninja -C "$ROOT/build" make_sample_stack bench_fusion >/dev/null
if [ ! -f "$work/n$frames/list.txt" ]; then
    "$ROOT/build/make_sample_stack" --out "$work/n$frames" --width 6000 --height 4000 --frames "$frames" >/dev/null
fi
for mode in pyramid depth_map weighted; do
    /usr/bin/time -f "  %e s wall, %M KB peak resident" "$ROOT/build/bench_fusion" "$mode" "$work/n$frames/list.txt"
done
