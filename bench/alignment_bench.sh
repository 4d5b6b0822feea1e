#!/usr/bin/env bash
# The alignment on generated stacks that show how a chain of neighbouring pairs fails, and on those that do not:
# per frame its misregistration (the largest distance at the output's corners between its transform and the true
# one, in pixels; and at the output's centre) for the chain the engine's focus modes run and for the verified alignment of the results whose
# bits are ours (align_report), then the drifted stacks' results' level against the truth and against the stack
# without drift, block by block (score_scene level).
# - return: focus sharp, then far beyond the scene (very blurred), then sharp again at the same depths; breathing
#   follows the focus, a hand-held walk;
# - gap: a stretch of very blurred frames in the middle;
# - microscope: a dark thin subject on a bright background without texture, JPEG, as a transmitted-light stack;
# - drift: two frames at 80 %, one of them tinted (green at 90 %), one warmer: the matched result's level
#   against the truth and against the same stack without drift; the pcb stack with two frames at 80 % too;
# - foreign: one frame of another scene among them: named and left out, the result the stack's without it;
# - hand-held and moving: the sample of the set-up command and the artefacts benchmark's 2 MP moving stack (with
#   --large also its 24 MP one).
# Stacks are generated once into the work directory and reused.
# Usage: bench/alignment_bench.sh [--large] [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
large=0
if [ "${1:-}" = "--large" ]; then large=1; shift; fi
work="${1:-${TMPDIR:-/tmp}/tv_alignment_bench}"
ninja -C "$ROOT/build" tamrivolen make_sample_stack align_report score_scene >/dev/null
tool="$ROOT/build"
pcb="$ROOT/../shared/data/pcb"
mkdir -p "$work"

# make NAME ARGS...: the stack NAME, once.
make() {
    local name="$1"
    shift
    [ -f "$work/$name/list.txt" ] || "$tool/make_sample_stack" --out "$work/$name" "$@" >/dev/null
}
make return --width 1800 --height 1200 --frames 14 --focus return --breathing 0.01 --walk 2 --blur 10
make gap --width 1800 --height 1200 --frames 12 --focus gap --breathing 0.01 --shift 30 --rotate 0.01 --blur 10
make microscope --scene microscope --width 2592 --height 1944 --frames 14 --focus return --breathing 0.005 \
    --walk 2 --format jpeg
make plain --width 1800 --height 1200 --frames 8 --shift 24 --rotate 0.02 --breathing 0.02
make drift --width 1800 --height 1200 --frames 8 --shift 24 --rotate 0.02 --breathing 0.02 \
    --gain 1:0.8,0.8,0.8 --gain 5:0.8,0.9,0.8 --gain 6:1.05,1,0.95
make foreign --width 1800 --height 1200 --frames 8 --shift 24 --rotate 0.02 --breathing 0.02 --foreign 3
make hand-held --width 1600 --height 1000 --frames 8 --shift 24 --rotate 0.02 --breathing 0.02
make moving_2mp --width 1800 --height 1200 --frames 10 --shift 60 --rotate 0.01 --breathing 0.02
[ "$large" = 1 ] && make moving_24mp --width 6000 --height 4000 --frames 10 --shift 60 --rotate 0.01 --breathing 0.02
stacks=(return gap microscope drift foreign hand-held moving_2mp)
[ "$large" = 1 ] && stacks+=(moving_24mp)

for stack in "${stacks[@]}"; do
    echo "$stack: misregistration per frame (px)"
    "$tool/align_report" "$work/$stack/list.txt" "$work/$stack/frames.txt"
    echo
done

echo "levels against the truth (% per 64-px block and channel)"
for stack in drift plain; do
    "$tool/tamrivolen" -q -f "@$work/$stack/list.txt" -o "$work/$stack/result.tif" 2>/dev/null
done
"$tool/tamrivolen" -q -f --no-match "@$work/drift/list.txt" -o "$work/drift/result_unmatched.tif"
"$tool/score_scene" level "$work/drift/truth.tif" "$work/drift/result.tif" "$work/drift/result_unmatched.tif" \
    "$work/plain/result.tif" | sed 1d
echo
echo "drift against the stack without it"
"$tool/score_scene" level "$work/plain/result.tif" "$work/drift/result.tif" "$work/drift/result_unmatched.tif" | sed 1d
if [ -d "$pcb" ]; then
    ls "$pcb"/*.jpg >"$work/pcb_list.txt"
    make pcb --from "$work/pcb_list.txt"
    make pcb_drift --from "$work/pcb_list.txt" --gain 1:0.8,0.8,0.8 --gain 5:0.8,0.9,0.8
    for stack in pcb pcb_drift; do
        "$tool/tamrivolen" -q -f "@$work/$stack/list.txt" -o "$work/$stack/result.tif"
    done
    "$tool/tamrivolen" -q -f --no-match "@$work/pcb_drift/list.txt" -o "$work/pcb_drift/result_unmatched.tif"
    "$tool/score_scene" level "$work/pcb/result.tif" "$work/pcb_drift/result.tif" "$work/pcb_drift/result_unmatched.tif" |
        sed 1d
fi
echo
echo "foreign frame: left out, and the result is the stack's without it"
grep -v "frame_003" "$work/foreign/list.txt" >"$work/foreign/belonging.txt"
"$tool/tamrivolen" -q -f "@$work/foreign/belonging.txt" -o "$work/foreign/without.tif"
"$tool/tamrivolen" -f "@$work/foreign/list.txt" -o "$work/foreign/result.tif" 2>&1 | grep "left out" || true
cmp -s "$work/foreign/result.tif" "$work/foreign/without.tif" && echo "same bytes" || echo "DIFFERENT"
