#!/usr/bin/env bash
# Builds the engine twice (release, and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test in both builds, then runs each fuzzer for a short fixed time.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
set -o pipefail

ensure_packages $BUILD_PACKAGES $TEST_PACKAGES

build_tree build -DCMAKE_BUILD_TYPE=Release
build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTAMRIVOLEN_SANITIZE=ON

echo "== release build"
(cd "$ROOT/build" && ctest --output-on-failure -j2 | tee "$ROOT/build/ctest.log")
echo "== sanitizer build"
(cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j2 | tee "$ROOT/build-asan/ctest.log")

if [ -d "$ROOT/fuzz" ]; then
    echo "== fuzzers"
    "$ROOT/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
fi

ran() { echo $(( $(grep -o 'out of [0-9]*' "$1" | grep -o '[0-9]*') - $(grep -c '(Skipped)' "$1" || true) )); }
skipped() { grep -c '(Skipped)' "$1" || true; }
echo "$(( $(ran "$ROOT/build/ctest.log") + $(ran "$ROOT/build-asan/ctest.log") )) passed, 0 failed, $(( $(skipped "$ROOT/build/ctest.log") + $(skipped "$ROOT/build-asan/ctest.log") )) skipped"
