#!/usr/bin/env bash
# Wall time and peak resident memory (GNU time) of the engine failing on small files (a few hundred bytes of
# image data) that claim an 8000 x 8000 and a 20000 x 20000 image, one per format and layout.
# Usage: bench/tiny_claims_bench.sh [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/tv_tiny_claims_bench}"
ninja -C "$ROOT/build" tamrivolen_engine make_tiny_claims >/dev/null
printf '%-6s %-20s %6s %8s %9s  %s\n' size file bytes "wall s" "peak MiB" line
for size in 8000 20000; do
    "$ROOT/build/make_tiny_claims" --out "$work/$size" --size "$size"
    for f in "$work/$size"/*; do
        /usr/bin/time -o "$work/time" -f '%e %M' "$ROOT/build/tamrivolen_engine" --stack --input "$f" --input "$f" \
            --output "$work/out.tif" --align 0 >/dev/null 2>"$work/err" || true
        read -r wall kib < <(tail -n 1 "$work/time")  # the last line: GNU time first notes a failed exit
        printf '%-6s %-20s %6s %8s %9s  %s\n' "$size" "$(basename "$f")" "$(stat -c %s "$f")" "$wall" \
            "$((kib / 1024))" "$(head -c 40 "$work/err" | cut -d'|' -f1-2)"
    done
done
