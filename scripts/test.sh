#!/usr/bin/env bash
# Builds the engine three times and runs its tests: release (every test), AddressSanitizer + UndefinedBehavior-
# Sanitizer (every test), ThreadSanitizer (every test that starts row threads: the label "threads"); checks the
# Debian package and the examples with the release build, and the Slurm array example on a private one-node
# cluster; then runs each fuzzer for a short fixed time. The application's page is driven in chromium by the
# release suite (playwright-core installed from its package-lock). The
# sanitizer builds compile at -O1 with line tables for the reports, the tests eight files a unit, and build only
# what the tests run. Every part runs even when an earlier one failed; the closing lines give
# each part's time and count what ran, passed, failed and was skipped, and the script fails when anything failed
# or nothing ran. TSAN=0 leaves out the ThreadSanitizer build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
set +e
set -o pipefail

started=$SECONDS
ensure_packages $BUILD_PACKAGES $TEST_PACKAGES
# The browser tests drive Debian's chromium through playwright-core, pinned by tests/browser/package-lock.json.
(cd "$ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || echo "npm ci failed"
export TAMRIVOLEN_BROWSER=1

summary=()
failed=0

# Each part's time, from begin_part to part_time.
part_start=$SECONDS
begin_part() { part_start=$SECONDS; echo "== $1"; }
part_time() { echo "$((SECONDS - part_start)) s"; }

# run_suite NAME DIR TARGET CTEST_ARGS [environment...]: builds TARGET in DIR, runs its tests, adds a summary entry.
run_suite() {
    local name="$1" dir="$2" target="$3" ctest_args="$4"
    shift 4
    begin_part "$name"
    local log="$ROOT/$dir/ctest.log"
    if ! (build_tree "$dir" "$target" "${BUILD_OPTIONS[@]}"); then
        summary+=("$name: build failed ($(part_time))")
        failed=1
        return
    fi
    local built=$((SECONDS - part_start))
    # shellcheck disable=SC2086
    (cd "$ROOT/$dir" && env "$@" ctest --output-on-failure --no-tests=error -j2 $ctest_args 2>&1 | tee "$log")
    local status=$?
    local total passed skipped
    total=$(grep -o 'tests failed out of [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    total=${total:-0}
    skipped=$(grep -c '(Skipped)' "$log" || true)
    local failures=$(grep -o '[0-9]* tests failed out of' "$log" | grep -o '^[0-9]*' || echo 0)
    failures=${failures:-0}
    passed=$((total - failures - skipped))
    summary+=("$name: $total ran, $passed passed, $failures failed, $skipped skipped ($(part_time): build ${built} s)")
    if [ "$status" -ne 0 ] || [ "$failures" -ne 0 ] || [ "$total" -eq 0 ]; then failed=1; fi
}

BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=Release)
run_suite release build all ""

begin_part "package and examples"
if "$ROOT/scripts/package_check.sh"; then
    summary+=("package and examples: ok ($(part_time))")
else
    summary+=("package and examples: FAILED ($(part_time))")
    failed=1
fi

begin_part "slurm"
if "$ROOT/scripts/slurm_check.sh"; then
    summary+=("slurm: ok ($(part_time))")
else
    summary+=("slurm: FAILED ($(part_time))")
    failed=1
fi

SANITIZED=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
# The browser test drives chromium against a server that AppServer.* already runs under the sanitizers, and
# the README's picture is the job StackDriver.* runs: both run in the release suite only, so that the whole
# command stays within its time.
RELEASE_ONLY="-E ^(AppPage|SamplePicture)\."
BUILD_OPTIONS=("${SANITIZED[@]}" -DTAMRIVOLEN_SANITIZE=ON)
run_suite "address+undefined sanitizer" build-asan tamrivolen_tests "$RELEASE_ONLY" ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1 LSAN_OPTIONS="suppressions=$ROOT/scripts/leak_suppressions.txt:print_suppressions=0"
if [ "${TSAN:-1}" != 0 ]; then
    BUILD_OPTIONS=("${SANITIZED[@]}" -DTAMRIVOLEN_THREAD_SANITIZE=ON)
    run_suite "thread sanitizer" build-tsan tamrivolen_tests "-L threads $RELEASE_ONLY" TSAN_OPTIONS=halt_on_error=1
fi

if [ -d "$ROOT/fuzz" ]; then
    begin_part "fuzzers"
    if "$ROOT/scripts/fuzz.sh" "${FUZZ_SECONDS:-5}"; then
        summary+=("fuzzers: no findings ($(part_time))")
    else
        summary+=("fuzzers: FAILED ($(part_time))")
        failed=1
    fi
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
echo "total: $((SECONDS - started)) s"
[ "$failed" -eq 0 ] && echo "all passed" || echo "FAILED"
exit "$failed"
