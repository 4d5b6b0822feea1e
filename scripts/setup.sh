#!/usr/bin/env bash
# Installs what is missing, builds the engine and tamrivolen, renders a sample focus stack whose frames shift,
# turn and breathe as a hand-held stack does, and stacks it with the defaults: alignment, breathing and crop on,
# mode pyramid (MODE=depth_map, weighted, mean, max, min or median picks another); then tamrivolen stacks it into
# a JPEG.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages $BUILD_PACKAGES
build_tree build all -DCMAKE_BUILD_TYPE=Release

sample="$ROOT/sample/hand-held"
if [ ! -f "$sample/list.txt" ]; then
    "$ROOT/build/make_sample_stack" --out "$sample" --width 1600 --height 1000 --frames 8 \
        --shift 24 --rotate 0.02 --breathing 0.02 >/dev/null
fi
"$ROOT/build/tamrivolen_engine" --stack --input-list "$sample/list.txt" --output "$sample/result.tif" \
    --mode "${MODE:-pyramid}" | tail -n 1
echo "result: $sample/result.tif (all-in-focus truth of the middle frame: $sample/truth.tif)"
"$ROOT/build/tamrivolen" -f "@$sample/list.txt" -o "$sample/result.jpg" 2>&1 | tail -n 1
