#!/usr/bin/env bash
# Installs what is missing, builds the engine, renders a sample focus stack and stacks it (default mode
# pyramid; MODE=depth_map, weighted, mean, max, min or median picks another).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages $BUILD_PACKAGES
build_tree build -DCMAKE_BUILD_TYPE=Release

sample="$ROOT/sample"
if [ ! -f "$sample/list.txt" ]; then
    "$ROOT/build/make_sample_stack" --out "$sample" --width 1600 --height 1000 --frames 8 >/dev/null
fi
"$ROOT/build/tamrivolen_engine" --stack --input-list "$sample/list.txt" --output "$sample/result.tif" \
    --mode "${MODE:-pyramid}" --align 0 | tail -n 1
echo "result: $sample/result.tif (all-in-focus truth: $sample/truth.tif)"
