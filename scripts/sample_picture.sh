#!/usr/bin/env bash
# Renders the sample stack into DIR (when it is not there yet), stacks it with tamrivolen into DIR/result.jpg
# and draws DIR/picture.jpg: the nearest and the farthest frame beside the result, each at half size. The same
# commands, on the same programs, give the same bytes: doc/sample.jpg, the README's picture, is this picture.
# Usage: scripts/sample_picture.sh DIR [BUILD_DIR]
set -euo pipefail
sample="$1"
build="${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
if [ ! -f "$sample/list.txt" ]; then
    "$build/make_sample_stack" --out "$sample" --scene occlusion --width 1200 --height 800 --frames 6 \
        --shift 10 --rotate 0.01 --breathing 0.01 >/dev/null
fi
SOURCE_DATE_EPOCH=1767225600 "$build/tamrivolen" -q -f "@$sample/list.txt" -o "$sample/result.jpg"
"$build/side_by_side" "$sample/picture.jpg" 2 "$sample/frame_000.tif" "$sample/frame_005.tif" "$sample/result.jpg"
