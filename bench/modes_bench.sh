#!/usr/bin/env bash
# Every mode of the engine on generated 24-megapixel stacks with motion (shift, rotation, breathing; default 10
# frames), as a photographer runs it (alignment and crop on): one table of wall time, CPU time (user + system),
# peak resident memory (GNU time) and PSNR against the generator's all-in-focus truth, border of 64 pixels
# left out. The 16-bit TIFF stack runs every mode; the same scene as JPEG (quality 92) runs the focus modes.
# The stacks are generated once into the work directory and reused. ENGINE=<binary> times another build of the
# engine on the same stacks (to compare before and after a change).
# Usage: bench/modes_bench.sh [frames] [work directory] [modes...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-10}"
work="${2:-${TMPDIR:-/tmp}/tv_modes_bench}"
shift $(( $# > 2 ? 2 : $# ))
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(pyramid depth_map weighted mean max min median)
ninja -C "$ROOT/build" tamrivolen_engine make_sample_stack image_psnr >/dev/null
engine="${ENGINE:-$ROOT/build/tamrivolen_engine}"
for format in tiff16 jpeg; do
    if [ ! -f "$work/$format/list.txt" ]; then
        "$ROOT/build/make_sample_stack" --out "$work/$format" --width 6000 --height 4000 --frames "$frames" \
            --format "$format" --shift 60 --rotate 0.01 --breathing 0.02 >/dev/null
    fi
done
printf "%-7s %-10s %9s %9s %10s %9s\n" stack mode "wall s" "cpu s" "peak MiB" "PSNR dB"
run() {
    local format="$1" mode="$2" list="$work/$1/list.txt" out="$work/result_$1_$2.tif"
    cat $(cat "$list") >/dev/null  # from the page cache, as the second run of a photographer's stack
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
        "$engine" --stack --mode "$mode" --input-list "$list" --output "$out" >/dev/null
    read -r wall user sys peak <"$work/time.txt"
    local psnr
    psnr=$("$ROOT/build/image_psnr" "$work/$format/truth.tif" --border 64 "$out" | cut -f2 | cut -d' ' -f1)
    awk -v f="$format" -v m="$mode" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v q="$psnr" \
        'BEGIN { printf "%-7s %-10s %9.2f %9.2f %10.0f %9s\n", f, m, w, u + s, p / 1024, q }'
}
for mode in "${modes[@]}"; do run tiff16 "$mode"; done
for mode in "${modes[@]}"; do
    case "$mode" in pyramid | depth_map | weighted) run jpeg "$mode" ;; esac
done
