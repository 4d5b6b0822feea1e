#!/usr/bin/env bash
# The application's times and memory on a 24 MP stack (4 frames of 6000 x 4000): the idle server's resident
# memory, its peak while a job runs (the job itself runs in a worker process of its own, measured apart), the
# first view once the job is done (every tile of the whole image at the reduction a 1400 x 860 window shows it,
# fetched as the page does, six at a time), a tile of a pan at 1:1 not yet made and made, a stroke (the strokes
# saved and the tile under it made again), and the server's memory after looking and once it let the images go.
# Usage: bench/app_bench.sh [work directory]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/tv_app_bench}"
ninja -C "$ROOT/build" tamrivolen make_sample_stack >/dev/null
mkdir -p "$work/photos"
[ -f "$work/photos/big/frame_003.tif" ] ||
    "$ROOT/build/make_sample_stack" --out "$work/photos/big" --width 6000 --height 4000 --frames 4 --shift 12 >/dev/null
rm -f "$work/photos/big/depth.tif" "$work/photos/big/truth.tif" "$work/photos/big/list.txt" "$work/photos/big/frames.txt"
"$ROOT/build/tamrivolen" app "$work/photos" --no-browser >"$work/app.txt" &
app=$!
trap 'kill -INT "$app" 2>/dev/null; wait "$app" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q http "$work/app.txt" && break; sleep 0.1; done
base="$(grep -o 'http://[^/]*' "$work/app.txt")"
token="$(grep -o 'token=[0-9a-f]*' "$work/app.txt" | cut -d= -f2)"
get() { curl -s -o /dev/null -w '%{time_total} (%{http_code})' -H "X-Tamrivolen-Token: $token" "$base$1"; }
rss() { awk '/VmRSS/ { print int($2 / 1024) }' "/proc/$app/status"; }
echo "idle server: $(rss) MiB resident"
frames='"frame_000.tif","frame_001.tif","frame_002.tif","frame_003.tif"'
curl -s -o /dev/null -H "X-Tamrivolen-Token: $token" -H "Content-Type: application/json" \
    -d "{\"folder\":\"big\",\"frames\":[$frames]}" "$base/api/jobs"
peak=0 started=$SECONDS
while ! curl -s -H "X-Tamrivolen-Token: $token" "$base/api/jobs" | grep -q '"state":"done"'; do
    now=$(rss); [ "$now" -gt "$peak" ] && peak=$now
    curl -s -H "X-Tamrivolen-Token: $token" "$base/api/jobs" | grep -q '"state":"failed"' && { echo "the job failed"; exit 1; }
    sleep 0.2
done
echo "job: $((SECONDS - started)) s; server peak while it ran: $peak MiB resident"
# The whole image in a 1400 x 860 window: 6000 x 4000 reduced by 4 (level 2), 6 x 4 tiles.
first_view() {
    local start end
    start=$(date +%s.%N)
    for y in 0 1 2 3; do for x in 0 1 2 3 4 5; do echo "/api/jobs/1/tile?level=2&x=$x&y=$y&v=$1"; done; done |
        xargs -P 6 -I{} curl -s -o /dev/null -H "X-Tamrivolen-Token: $token" "$base{}"
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
echo "first view (24 tiles at 1:4): $(first_view 0) s"
echo "first view again (tiles made before, as the browser would not cache them): $(first_view 0) s"
echo "pan tile at 1:1, new: $(get '/api/jobs/1/tile?level=0&x=11&y=7') s; again: $(get '/api/jobs/1/tile?level=0&x=11&y=7') s"
echo "a frame's tile at 1:1, first of that frame: $(get '/api/jobs/1/tile?level=0&x=11&y=7&source=frame:1') s"
put=$(curl -s -o /dev/null -w '%{time_total}' -X PUT -H "X-Tamrivolen-Token: $token" \
    -d '{"strokes":[{"source":"frame:1","radius":40,"softness":0.5,"points":[[2900,1900],[3000,1950]]}]}' \
    "$base/api/jobs/1/strokes")
echo "stroke: saved in $put s, the tile under it made again in $(get '/api/jobs/1/tile?level=0&x=11&y=7&v=1') s"
echo "server after looking: $(rss) MiB resident"
sleep 25
echo "server 25 s after the last look: $(rss) MiB resident"
