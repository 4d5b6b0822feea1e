#!/usr/bin/env bash
# Draws the README's two pictures of the application (doc/app_stacks.jpg, doc/app_retouch.jpg): a generated
# occlusion scene stacked, viewed whole and retouched at 1:1 by the browser test's own steps.
# Usage: scripts/app_pictures.sh (with the release build in build/ and tests/browser's packages installed)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/tv_app_pictures.XXXXXX")"
trap 'kill "$app" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
"$ROOT/build/make_sample_stack" --out "$work/made" --scene occlusion --width 900 --height 600 --frames 5 >/dev/null
mkdir -p "$work/photos/bug"
mv "$work/made"/frame_*.tif "$work/photos/bug/"
"$ROOT/build/tamrivolen" app "$work/photos" --no-browser >"$work/app.txt" &
app=$!
for _ in $(seq 50); do grep -q http "$work/app.txt" && break; sleep 0.1; done
address="$(grep -o 'http://[^ ]*' "$work/app.txt")"
node "$ROOT/tests/browser/app_page.mjs" "$address" "$work/failure.png" "$ROOT/doc"
