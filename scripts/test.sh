#!/usr/bin/env bash
# Builds the engine three times (release; AddressSanitizer + UndefinedBehaviorSanitizer; ThreadSanitizer) and
# runs every test in each build; checks the Debian package and the examples with the release build; then runs
# each fuzzer for a short fixed time. Every build runs even when an
# earlier one failed; the closing line counts what ran, passed, failed and was skipped in each, and the script
# fails when anything failed or nothing ran. TSAN=0 leaves out the ThreadSanitizer build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
set +e
set -o pipefail

ensure_packages $BUILD_PACKAGES $TEST_PACKAGES

summary=()
failed=0

# run_suite NAME DIR [environment...]: builds DIR, runs its tests, adds a summary entry.
run_suite() {
    local name="$1" dir="$2"
    shift 2
    echo "== $name build"
    local log="$ROOT/$dir/ctest.log"
    if ! (build_tree "$dir" "${BUILD_OPTIONS[@]}"); then
        summary+=("$name: build failed")
        failed=1
        return
    fi
    (cd "$ROOT/$dir" && env "$@" ctest --output-on-failure --no-tests=error -j2 2>&1 | tee "$log")
    local status=$?
    local total passed skipped
    total=$(grep -o 'tests failed out of [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    total=${total:-0}
    skipped=$(grep -c '(Skipped)' "$log" || true)
    local failures=$(grep -o '[0-9]* tests failed out of' "$log" | grep -o '^[0-9]*' || echo 0)
    failures=${failures:-0}
    passed=$((total - failures - skipped))
    summary+=("$name: $total ran, $passed passed, $failures failed, $skipped skipped")
    if [ "$status" -ne 0 ] || [ "$failures" -ne 0 ] || [ "$total" -eq 0 ]; then failed=1; fi
}

BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=Release)
run_suite release build
echo "== package and examples"
if "$ROOT/scripts/package_check.sh"; then
    summary+=("package and examples: ok")
else
    summary+=("package and examples: FAILED")
    failed=1
fi
BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DTAMRIVOLEN_SANITIZE=ON)
run_suite "address+undefined sanitizer" build-asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1
if [ "${TSAN:-1}" != 0 ]; then
    BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DTAMRIVOLEN_THREAD_SANITIZE=ON)
    run_suite "thread sanitizer" build-tsan TSAN_OPTIONS=halt_on_error=1
fi

if [ -d "$ROOT/fuzz" ]; then
    echo "== fuzzers"
    if "$ROOT/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"; then
        summary+=("fuzzers: no findings")
    else
        summary+=("fuzzers: FAILED")
        failed=1
    fi
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
[ "$failed" -eq 0 ] && echo "all passed" || echo "FAILED"
exit "$failed"
