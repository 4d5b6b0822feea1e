#!/usr/bin/env bash
# Checks that two builds of the engine write the same bytes: every mode on generated stacks that take every
# path of the job (16-bit TIFF read from the file, 8-bit TIFF, PNG, JPEG and camera raw decoded, frames that
# move and frames that do not, alignment and crop on and off, the median in memory, spooled and strip by strip),
# the engine under test once per kernel table the processor runs and with one and two row threads (taskset),
# each output compared with cmp against the reference engine's output of the same job. The reference runs
# once per job and its outputs are kept in the work directory, so a second comparison runs only the engine
# under test. With --large, a 24-megapixel stack with motion (10 frames, as bench/modes_bench.sh makes it) too.
# Prints one line per job and a closing count; exits 1 when any output differs or any run fails.
# Usage: tools/compare_outputs.sh [--large] REFERENCE_ENGINE ENGINE [work directory]
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
large=0
[ "${1:-}" = --large ] && large=1 && shift
reference="$(realpath "$1")" engine="$(realpath "$2")"
work="${3:-${TMPDIR:-/tmp}/tv_compare_outputs}"
ninja -C "$ROOT/build" make_sample_stack >/dev/null
mkdir -p "$work"
tool="$ROOT/build/make_sample_stack"

stack() {  # stack NAME generator options...
    local name="$1"
    shift
    [ -f "$work/$name/list.txt" ] || "$tool" --out "$work/$name" "$@" >/dev/null
}
stack moving16 --width 720 --height 480 --frames 6 --format tiff16 --shift 14 --rotate 0.012 --breathing 0.02
stack still16 --width 720 --height 480 --frames 5 --format tiff16
stack moving8 --width 640 --height 400 --frames 4 --format tiff8 --shift 9 --rotate 0.01
stack png --width 500 --height 360 --frames 4 --format png --shift 6
stack jpeg --width 720 --height 480 --frames 5 --format jpeg --shift 12 --rotate 0.008 --breathing 0.015
stack dng --width 640 --height 420 --frames 4 --format dng --shift 8
# More than 768 MiB of frames at the output size: the median goes strip by strip from 16-bit TIFF files, and
# is spooled when one input is not such a file.
stack bigmedian16 --width 3000 --height 2000 --frames 23 --format tiff16 --shift 20 --rotate 0.004
if [ ! -f "$work/bigmedian_mixed/list.txt" ]; then
    mkdir -p "$work/bigmedian_mixed"
    "$tool" --out "$work/bigmedian_mixed/one" --width 3000 --height 2000 --frames 1 --format tiff8 >/dev/null
    { head -n 22 "$work/bigmedian16/list.txt"; cat "$work/bigmedian_mixed/one/list.txt"; } >"$work/bigmedian_mixed/list.txt"
fi
[ "$large" = 1 ] && stack large16 --width 6000 --height 4000 --frames 10 --format tiff16 --shift 60 --rotate 0.01 \
    --breathing 0.02

levels=(scalar sse2)
grep -qw avx2 /proc/cpuinfo && levels+=(avx2)
grep -qw avx512bw /proc/cpuinfo && levels+=(avx512)
focus=(pyramid depth_map weighted)
statistic=(mean max min median)
all=("${focus[@]}" "${statistic[@]}")

jobs=()  # "stack|mode|extra options"
for s in moving16 still16 moving8 png jpeg dng; do
    for m in "${all[@]}"; do jobs+=("$s|$m|"); done
done
for s in moving16 jpeg; do
    for m in pyramid mean median; do jobs+=("$s|$m|--align 0" "$s|$m|--crop 0" "$s|$m|--breathing 0 --smooth 40"); done
done
jobs+=("bigmedian16|median|" "bigmedian16|median|--align 0" "bigmedian16|median|--crop 0" "bigmedian_mixed|median|"
    "bigmedian16|mean|--align 0")
if [ "$large" = 1 ]; then
    for m in "${all[@]}"; do jobs+=("large16|$m|"); done
fi

refdir="$work/reference-$(sha1sum "$reference" | cut -c1-12)"
mkdir -p "$refdir" "$work/out"
compared=0 differing=0 failed=0
for job in "${jobs[@]}"; do
    IFS='|' read -r s m extra <<<"$job"
    key="${s}_${m}$(echo "$extra" | tr -d ' -')"
    ref="$refdir/$key.tif"
    # shellcheck disable=SC2086
    if [ ! -f "$ref" ] && ! "$reference" --stack --mode "$m" --input-list "$work/$s/list.txt" --output "$ref" \
        $extra >/dev/null 2>"$work/out/err.txt"; then
        echo "$key: the reference failed: $(cat "$work/out/err.txt")"
        failed=$((failed + 1))
        continue
    fi
    line="$key:"
    for level in "${levels[@]}"; do
        for threads in 1 2; do
            out="$work/out/$key.tif"
            # shellcheck disable=SC2086
            if ! TAMRIVOLEN_KERNELS=$level taskset -c "0-$((threads - 1))" "$engine" --stack --mode "$m" \
                --input-list "$work/$s/list.txt" --output "$out" $extra >/dev/null 2>"$work/out/err.txt"; then
                line+=" $level/$threads:FAILED"
                failed=$((failed + 1))
                continue
            fi
            compared=$((compared + 1))
            if cmp -s "$ref" "$out"; then
                line+=" $level/$threads:same"
            else
                line+=" $level/$threads:DIFFERS"
                differing=$((differing + 1))
            fi
            rm -f "$out"
        done
    done
    echo "$line"
done
echo "compared $compared outputs of ${#jobs[@]} jobs with the reference: $differing differ, $failed runs failed"
[ "$differing" -eq 0 ] && [ "$failed" -eq 0 ]
