#!/usr/bin/env bash
# The strip-wise median of generated 24-megapixel 16-bit TIFF frames with motion (default 40, about 5.8 GB):
# wall time against reading the same bytes once (the floor), and peak resident memory (GNU time), with
# alignment off and on; then the peak for the first 10 frames, to show that memory does not grow with N.
# Usage: bench/strip_median_bench.sh [frames] [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-40}"
work="${2:-${TMPDIR:-/tmp}/tv_strip_bench}"
ninja -C "$ROOT/build" tamrivolen_engine make_sample_stack >/dev/null
if [ ! -f "$work/n$frames/list.txt" ]; then
    "$ROOT/build/make_sample_stack" --out "$work/n$frames" --width 6000 --height 4000 --frames "$frames" \
        --shift 60 --rotate 0.01 --breathing 0.02 >/dev/null
fi
list="$work/n$frames/list.txt"
head -n 10 "$list" >"$work/first10.txt"
readOnce() {
    local start
    start=$(date +%s.%N)
    cat $(cat "$list") >/dev/null
    echo "$(date +%s.%N) - $start" | bc
}
# The floor: reading the bytes once from storage (when the page cache can be dropped, as root) and from the
# page cache, which then stays warm for the runs below.
if sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then
    echo "reading the $frames frames once from storage: $(readOnce) s"
fi
readOnce >/dev/null
echo "reading the $frames frames once from the page cache: $(readOnce) s"
for align in 0 1; do
    /usr/bin/time -f "median of $frames, --align $align: %e s wall, %M KB peak resident" \
        "$ROOT/build/tamrivolen_engine" --stack --mode median --align "$align" --input-list "$list" \
        --output "$work/median_align$align.tif" | grep -c "分条带精确计算中位数" | sed 's/^/  strips reported: /'
done
/usr/bin/time -f "median of 10, --align 0: %e s wall, %M KB peak resident" \
    "$ROOT/build/tamrivolen_engine" --stack --mode median --align 0 --input-list "$work/first10.txt" \
    --output "$work/median10.tif" >/dev/null
