#!/usr/bin/env bash
# Installs what is missing, builds the engine and tamrivolen, renders a sample focus stack (round and square
# objects in front of a textured background, six frames focused from near to far that shift, turn and breathe as
# a hand-held stack does) and stacks it: with the engine's defaults (alignment, breathing and crop on, mode
# pyramid; MODE=depth_map, weighted, selective, mean, max, min or median picks another), and with tamrivolen into
# a JPEG. Then draws the picture the README shows: the nearest and farthest frames beside tamrivolen's result.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages $BUILD_PACKAGES
build_tree build all -DCMAKE_BUILD_TYPE=Release

sample="$ROOT/sample/scene"
"$ROOT/scripts/sample_picture.sh" "$sample" "$ROOT/build"
"$ROOT/build/tamrivolen_engine" --stack --input-list "$sample/list.txt" --output "$sample/result.tif" \
    --mode "${MODE:-pyramid}" | tail -n 1
echo "result: $sample/result.tif (all-in-focus truth of the middle frame: $sample/truth.tif)"
echo "tamrivolen's: $sample/result.jpg; the nearest and farthest frames beside it: $sample/picture.jpg"
