#!/usr/bin/env bash
# Wall time and peak resident memory (GNU time) of the engine failing on small files (a few hundred bytes of
# image data) that claim an 8000 x 8000 and a 20000 x 20000 image, one per format and layout; then of both the
# engine and tamrivolen refusing small files that really decode to hundreds of megapixels (make_bombs).
# Usage: bench/tiny_claims_bench.sh [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/tv_tiny_claims_bench}"
ninja -C "$ROOT/build" tamrivolen_engine tamrivolen make_tiny_claims make_bombs >/dev/null
mkdir -p "$work"

# measure LABEL FILE COMMAND...: one line of the table.
measure() {
    local label="$1" file="$2"
    shift 2
    /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>"$work/err" || true
    read -r wall kib < <(tail -n 1 "$work/time")  # the last line: GNU time first notes a failed exit
    printf '%-10s %-36s %8s %8s %9s  %s\n' "$label" "$(basename "$file")" "$(stat -c %s "$file")" "$wall" \
        "$((kib / 1024))" "$(grep -v '^Reading\|^PROGRESS' "$work/err" | head -n 1 | cut -c1-60)"
}

printf '%-10s %-36s %8s %8s %9s  %s\n' claim file bytes "wall s" "peak MiB" line
for size in 8000 20000; do
    "$ROOT/build/make_tiny_claims" --out "$work/$size" --size "$size"
    for f in "$work/$size"/*; do
        measure "$size" "$f" "$ROOT/build/tamrivolen_engine" --stack --input "$f" --input "$f" \
            --output "$work/out.tif" --align 0
    done
done
"$ROOT/build/make_sample_stack" --out "$work/frames" --width 400 --height 300 --frames 2 >/dev/null
"$ROOT/build/make_bombs" --out "$work/bombs"
for f in "$work/bombs"/*; do
    measure engine "$f" "$ROOT/build/tamrivolen_engine" --stack --input "$work/frames/frame_000.tif" --input "$f" \
        --output "$work/out.tif"
    measure tamrivolen "$f" "$ROOT/build/tamrivolen" -q "$work/frames/frame_000.tif" "$f" -o "$work/out.tif"
done
