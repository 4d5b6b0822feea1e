#!/usr/bin/env bash
# Every mode of the engine on generated 24-megapixel stacks with motion (shift, rotation, breathing; default 10
# frames), as a photographer runs it (alignment and crop on): one table of wall time, CPU time (user + system),
# peak resident memory (GNU time) and PSNR against the generator's all-in-focus truth, border of 64 pixels
# left out. The 16-bit TIFF stack runs every mode; the same scene as JPEG (quality 92) runs the focus modes.
# The stacks are generated once into the work directory and reused. ENGINE=<binary> times another build of the
# engine on the same stacks.
#
# With ENGINE_B=<binary>, the two engines are paired: each job runs PAIRS times (3 by default) for each engine,
# the engines taken in turns (A B A B ...), and the table gives each engine's median wall time, CPU time and peak,
# the median of the pairs' wall-time ratios A/B with its range, and whether the two wrote the same bytes.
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
engine_b="${ENGINE_B:-}"
pairs="${PAIRS:-3}"
for format in tiff16 jpeg; do
    if [ ! -f "$work/$format/list.txt" ]; then
        "$ROOT/build/make_sample_stack" --out "$work/$format" --width 6000 --height 4000 --frames "$frames" \
            --format "$format" --shift 60 --rotate 0.01 --breathing 0.02 >/dev/null
    fi
done

# timed ENGINE FORMAT MODE OUTPUT: one run; prints "wall cpu peak_MiB".
timed() {
    local list="$work/$2/list.txt"
    cat $(cat "$list") >/dev/null  # from the page cache, as the second run of a photographer's stack
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
        "$1" --stack --mode "$3" --input-list "$list" --output "$4" >/dev/null
    awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$work/time.txt"
}
psnr_of() {
    "$ROOT/build/image_psnr" "$work/$1/truth.tif" --border 64 "$2" | cut -f2 | cut -d' ' -f1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

single() {
    local format="$1" mode="$2" out="$work/result_$1_$2.tif"
    read -r wall cpu peak < <(timed "$engine" "$format" "$mode" "$out")
    printf "%-7s %-10s %9.2f %9.2f %10.0f %9s\n" "$format" "$mode" "$wall" "$cpu" "$peak" "$(psnr_of "$format" "$out")"
}

paired() {
    local format="$1" mode="$2" a="$work/result_$1_$2.tif" b="$work/result_$1_$2_b.tif"
    local walls_a=() walls_b=() cpus_a=() cpus_b=() peaks_a=() peaks_b=() ratios=()
    for _ in $(seq "$pairs"); do
        read -r wall cpu peak < <(timed "$engine" "$format" "$mode" "$a")
        walls_a+=("$wall") cpus_a+=("$cpu") peaks_a+=("$peak")
        read -r wall_b cpu peak < <(timed "$engine_b" "$format" "$mode" "$b")
        walls_b+=("$wall_b") cpus_b+=("$cpu") peaks_b+=("$peak")
        ratios+=("$(awk -v a="${walls_a[-1]}" -v b="$wall_b" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')")
    done
    local same=no
    cmp -s "$a" "$b" && same=yes
    local range
    range="$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n '1p;$p' | paste -sd-)"
    printf "%-7s %-10s %8.2f %8.2f %8.2f %8.2f %7.0f %7.0f %7.3f %13s %5s %8s\n" "$format" "$mode" \
        "$(printf '%s\n' "${walls_a[@]}" | median)" "$(printf '%s\n' "${walls_b[@]}" | median)" \
        "$(printf '%s\n' "${cpus_a[@]}" | median)" "$(printf '%s\n' "${cpus_b[@]}" | median)" \
        "$(printf '%s\n' "${peaks_a[@]}" | median)" "$(printf '%s\n' "${peaks_b[@]}" | median)" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "$range" "$same" "$(psnr_of "$format" "$a")"
}

if [ -z "$engine_b" ]; then
    printf "%-7s %-10s %9s %9s %10s %9s\n" stack mode "wall s" "cpu s" "peak MiB" "PSNR dB"
    job=single
else
    echo "A: $engine"
    echo "B: $engine_b ($pairs pairs, in turns)"
    printf "%-7s %-10s %8s %8s %8s %8s %7s %7s %7s %13s %5s %8s\n" stack mode "wall A" "wall B" "cpu A" "cpu B" \
        "MiB A" "MiB B" "A/B" "A/B range" same "PSNR dB"
    job=paired
fi
for mode in "${modes[@]}"; do $job tiff16 "$mode"; done
for mode in "${modes[@]}"; do
    case "$mode" in pyramid | depth_map | weighted) $job jpeg "$mode" ;; esac
done
