#!/usr/bin/env bash
# Every focus mode on the scenes that show fusion's artefacts, one table each, with wall time and peak resident
# memory (GNU time) of every job:
# - occlusion: near objects over a textured far background, layered defocus (make_sample_stack --scene
#   occlusion): PSNR overall and in the 12-pixel band around the outlines, the background's fine detail kept in
#   the band, the object colour leaking onto the background there;
# - bars: dark flat bars beside bright areas under camera-like noise (--scene bars): the bars' level above the
#   truth and their blotchiness (8-bit levels of luma);
# - flats: flat patches (dark, mid-grey, bright) no frame holds detail in, under noise that grows with the level
#   (--scene flats): each patch's noise and 16-px box-mean mottle as ratios to one frame's;
# - pcb: the bundled real stack; its barcode's wide black bars against the sharpest frame aligned as the
#   result is (the command for people writes it with --aligned);
# - truth: generated moving stacks (the waves scene with shift 60, rotation 0.01, breathing 0.02; 10 frames) at
#   2 MP and, with --large, 24 MP: PSNR against the all-in-focus truth, border of 64 pixels left out.
# Stacks are generated once into the work directory and reused. ENGINE=<binary> runs another build.
# Usage: bench/artefacts_bench.sh [--large] [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
large=0
if [ "${1:-}" = "--large" ]; then large=1; shift; fi
work="${1:-${TMPDIR:-/tmp}/tv_artefacts_bench}"
modes=(pyramid depth_map weighted selective)
ninja -C "$ROOT/build" tamrivolen_engine tamrivolen make_sample_stack image_psnr score_scene >/dev/null
engine="${ENGINE:-$ROOT/build/tamrivolen_engine}"
tool="$ROOT/build"
pcb="$ROOT/../shared/data/pcb"
mkdir -p "$work"

[ -f "$work/occlusion/list.txt" ] ||
    "$tool/make_sample_stack" --out "$work/occlusion" --scene occlusion --width 1600 --height 1200 >/dev/null
[ -f "$work/bars/list.txt" ] || "$tool/make_sample_stack" --out "$work/bars" --scene bars --width 1600 --height 1200 >/dev/null
[ -f "$work/flats/list.txt" ] || "$tool/make_sample_stack" --out "$work/flats" --scene flats --width 1600 --height 1200 >/dev/null
sizes=("2mp 1800 1200")
[ "$large" = 1 ] && sizes+=("24mp 6000 4000")
for size in "${sizes[@]}"; do
    read -r name w h <<<"$size"
    [ -f "$work/waves_$name/list.txt" ] ||
        "$tool/make_sample_stack" --out "$work/waves_$name" --width "$w" --height "$h" --frames 10 --shift 60 \
            --rotate 0.01 --breathing 0.02 >/dev/null
done

# run LIST MODE OUTPUT: one job from the page cache; prints "wall peak_MiB".
run() {
    cat $(cat "$1") >/dev/null
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$engine" --stack --mode "$2" --input-list "$1" --output "$3" >/dev/null
    awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time.txt"
}

echo "occlusion (1600 x 1200, 8 frames)"
printf "%-10s %8s %8s %8s %8s %8s %8s\n" mode "psnr" "edge" "detail%" "leak%" "wall s" "MiB"
for mode in "${modes[@]}"; do
    read -r wall peak < <(run "$work/occlusion/list.txt" "$mode" "$work/occlusion/r_$mode.tif")
    "$tool/score_scene" scene "$work/occlusion/truth.tif" "$work/occlusion/regions.tif" "$work/occlusion/r_$mode.tif" |
        tail -1 | awk -v m="$mode" -v t="$wall" -v p="$peak" '{ printf "%-10s %8s %8s %8s %8s %8s %8s\n", m, $2, $3, $4, $5, t, p }'
done
echo
echo "bars (1600 x 1200, 8 frames)"
printf "%-10s %8s %8s %8s %8s\n" mode level blotch "wall s" "MiB"
for mode in "${modes[@]}"; do
    read -r wall peak < <(run "$work/bars/list.txt" "$mode" "$work/bars/r_$mode.tif")
    "$tool/score_scene" scene "$work/bars/truth.tif" "$work/bars/regions.tif" "$work/bars/r_$mode.tif" |
        tail -1 | awk -v m="$mode" -v t="$wall" -v p="$peak" '{ printf "%-10s %8s %8s %8s %8s\n", m, $6, $7, t, p }'
done
echo
echo "flats (1600 x 1200, 8 frames): noise and mottle as ratios to one frame's"
printf "%-10s %8s %8s %8s %8s %8s %8s %8s %8s\n" mode dark mottle mid mottle bright mottle "wall s" "MiB"
for mode in "${modes[@]}"; do
    read -r wall peak < <(run "$work/flats/list.txt" "$mode" "$work/flats/r_$mode.tif")
    "$tool/score_scene" flat "$work/flats/truth.tif" "$work/flats/regions.tif" "$work/flats/frame_000.tif" \
        "$work/flats/r_$mode.tif" | tail -1 |
        awk -v m="$mode" -v t="$wall" -v p="$peak" '{ printf "%-10s %8s %8s %8s %8s %8s %8s %8s %8s\n", m, $2, $3, $4, $5, $6, $7, t, p }'
done
echo
if [ -d "$pcb" ]; then
    ls "$pcb"/*.jpg >"$work/pcb_list.txt"
    [ -f "$work/pcb_aligned/aligned_007.tif" ] ||
        "$tool/tamrivolen" -q -f "$pcb" -o "$work/pcb_people.tif" --aligned "$work/pcb_aligned"
    echo "pcb (7 JPEG frames, 2048 x 1536): barcode bars against the sharpest frame"
    printf "%-10s %8s %8s %8s %8s\n" mode level blotch "wall s" "MiB"
    for mode in "${modes[@]}"; do
        read -r wall peak < <(run "$work/pcb_list.txt" "$mode" "$work/pcb_$mode.tif")
        "$tool/score_scene" dark "$work/pcb_aligned/aligned_007.tif" --below 50 --least 4000 --area 420 0 1580 420 \
            "$work/pcb_$mode.tif" | tail -1 |
            awk -v m="$mode" -v t="$wall" -v p="$peak" '{ printf "%-10s %8s %8s %8s %8s\n", m, $4, $5, t, p }'
    done
    echo
fi
for size in "${sizes[@]}"; do
    read -r name w h <<<"$size"
    echo "truth, $name moving stack ($w x $h, 10 frames)"
    printf "%-10s %8s %8s %8s\n" mode "PSNR dB" "wall s" "MiB"
    for mode in "${modes[@]}"; do
        read -r wall peak < <(run "$work/waves_$name/list.txt" "$mode" "$work/waves_$name/r_$mode.tif")
        psnr="$("$tool/image_psnr" "$work/waves_$name/truth.tif" --border 64 "$work/waves_$name/r_$mode.tif" | cut -f2 | cut -d' ' -f1)"
        printf "%-10s %8s %8s %8s\n" "$mode" "$psnr" "$wall" "$peak"
    done
    echo
done
