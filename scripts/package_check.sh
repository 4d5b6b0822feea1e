#!/usr/bin/env bash
# Builds the Debian package from the release build, checks it with lintian (no error, no warning), unpacks it
# into a scratch root and runs the installed programs: the engine's self-test, one stack, tamrivolen on a folder, the "Many stacks" example on three
# generated stacks (one processor each) and the front-end example. Prints "package and examples: ok" or the first failure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$ROOT/build"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package and examples: FAILED: $*"; exit 1; }

(cd "$build" && rm -f ./*.deb && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
deb="$(ls "$build"/*.deb)"
[ "$(basename "$deb")" = "tamrivolen_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
    fail "the package is not named tamrivolen: $(basename "$deb")"
lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 || { cat "$scratch/lintian.log"; fail "lintian"; }
dpkg-deb -f "$deb" Depends | grep -q libtiff || fail "the package does not depend on the libraries the engine links"
dpkg -x "$deb" "$scratch/root"
# Wherever the package's prefix puts them.
engine="$(find "$scratch/root" -type f -name tamrivolen_engine -perm -u+x | head -n 1)"
[ -n "$engine" ] || fail "no engine in the package"
[ -n "$(find "$scratch/root" -type f -path '*/man1/tamrivolen_engine.1.gz')" ] || fail "no manual page in the package"
people="$(find "$scratch/root" -type f -name tamrivolen -perm -u+x | head -n 1)"
[ -n "$people" ] || fail "no tamrivolen in the package"
[ -n "$(find "$scratch/root" -type f -path '*/man1/tamrivolen.1.gz')" ] || fail "no manual page of tamrivolen in the package"
[ -n "$(find "$scratch/root" -type f -path '*/doc/tamrivolen/copyright')" ] || fail "no copyright file in the package"
[ -n "$(find "$scratch/root" -type f -path '*/doc/tamrivolen/changelog.gz')" ] || fail "no changelog in the package"

TMPDIR="$scratch" "$engine" --self-test >"$scratch/self_test.out" || fail "self-test: $(cat "$scratch/self_test.out")"
grep -q '^SELF_TEST_OK|' "$scratch/self_test.out" || fail "self-test output"

for n in 1 2 3; do
    "$build/make_sample_stack" --out "$scratch/stacks/s$n" --width 320 --height 240 --frames 4 --shift 6 >/dev/null
done
# The lists the "Many stacks" example takes name their frames relative to their folders, as ls writes them.
for n in 2 3; do (cd "$scratch/stacks/s$n" && ls frame_*.tif >list.txt); done
"$engine" --stack --input-list "$scratch/stacks/s1/list.txt" --output "$scratch/one.tif" >"$scratch/one.out" ||
    fail "stack: $(cat "$scratch/one.out")"
grep -q "^STACK_SUCCESS|$scratch/one.tif|" "$scratch/one.out" || fail "stack output"

"$people" -q "$scratch/stacks/s1" -o "$scratch/one.jpg" || fail "tamrivolen on a folder"
[ -s "$scratch/one.jpg" ] || fail "tamrivolen wrote no JPEG"

JOBS=2 ENGINE="$engine" "$ROOT/examples/many_stacks.sh" "$scratch/stacks" >"$scratch/many.out" ||
    fail "many stacks: $(cat "$scratch/many.out")"
for n in 1 2 3; do [ -s "$scratch/stacks/s$n.tif" ] || fail "many stacks: no s$n.tif"; done

python3 "$ROOT/examples/front_end.py" "$engine" "$scratch/stacks/s1/list.txt" "$scratch/front.tif" \
    >"$scratch/front.out" 2>&1 || fail "front end: $(cat "$scratch/front.out")"
grep -q "100% DONE" "$scratch/front.out" && grep -q "^stacked $scratch/front.tif: " "$scratch/front.out" ||
    fail "front end output: $(cat "$scratch/front.out")"
python3 "$ROOT/examples/front_end.py" "$engine" "$scratch/missing.txt" "$scratch/none.tif" >"$scratch/bad.out" 2>&1 &&
    fail "front end reported success for a failed job"
grep -q "^failed (INVALID_ARGS): " "$scratch/bad.out" || fail "front end error output: $(cat "$scratch/bad.out")"
echo "package and examples: ok"
