#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang under AddressSanitizer and runs each for a fixed time
# (seconds as the first argument, 20 by default), seeded from fuzz/corpus/<name>/. Any crash, leak,
# time-out or allocation over the malloc limit fails the run and leaves the input in build-fuzz/crashes/; leaks
# inside the format libraries (scripts/leak_suppressions.txt) do not count.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds="${1:-20}"

if [ ! -f "$ROOT/build-fuzz/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -fsanitize=fuzzer-no-link,address" -DTAMRIVOLEN_TESTS=OFF \
        -DTAMRIVOLEN_FUZZERS=ON >/dev/null
fi
ninja -C "$ROOT/build-fuzz" fuzz_tiff_reader fuzz_strip_access fuzz_metadata fuzz_loader fuzz_input_list fuzz_request >"$ROOT/build-fuzz/build.log" 2>&1 || { cat "$ROOT/build-fuzz/build.log"; exit 1; }
mkdir -p "$ROOT/build-fuzz/crashes"
for name in tiff_reader strip_access metadata loader input_list request; do
    work="$ROOT/build-fuzz/corpus-$name"
    mkdir -p "$work"
    # A 64 KiB input may honestly claim an image of gigabytes. The loader's harness holds images to 256 MiB,
    # but the format libraries' own buffers (libwebp's output, libheif's planes, LibRaw's raw data) come on top,
    # so the loader as a whole gets a higher ceiling than the readers that size nothing, and more time: libwebp
    # decodes a 16383 x 16383 image before the harness's limit refuses it (about 4 s here).
    limit=256 rss=2048 timeout=10
    [ "$name" = loader ] && limit=4096 rss=6144 timeout=30
    LSAN_OPTIONS="suppressions=$ROOT/scripts/leak_suppressions.txt:print_suppressions=0" \
        "$ROOT/build-fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=65536 -malloc_limit_mb=$limit -rss_limit_mb=$rss \
        -timeout=$timeout -artifact_prefix="$ROOT/build-fuzz/crashes/$name-" "$work" "$ROOT/fuzz/corpus/$name" \
        >"$ROOT/build-fuzz/$name.log" 2>&1 || { tail -n 40 "$ROOT/build-fuzz/$name.log"; echo "fuzzer $name failed"; exit 1; }
    echo "fuzz_$name: $(grep -o 'Done [0-9]* runs' "$ROOT/build-fuzz/$name.log" | tail -n 1) in ${seconds}s"
done
