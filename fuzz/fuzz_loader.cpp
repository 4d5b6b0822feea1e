// libFuzzer harness of the loader as a whole: the own TIFF reader and every format library behind it.
//
// A few kilobytes may honestly describe an image of gigabytes (a constant image in ZSTD, LZMA or lossless WebP,
// a white page in CCITT G4, an arithmetic-coded JPEG), and decoding it takes time in proportion. So images are
// given at most kImageBytes, as on a machine with little memory: a larger one makes the loader throw
// std::bad_alloc, which the engine reports as out of memory. What is left must leak nothing. (The format
// libraries' own buffers are not held to it: see the limits in scripts/fuzz.sh.)
#include <new>

#include "base/large_buffers.h"
#include "fuzz_input.h"
#include "imageio/loader.h"

namespace {
constexpr size_t kImageBytes = size_t(256) << 20;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tv::setLargeBufferLimitForTesting(kImageBytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    tv::Image16 image;
    tv::Problem message;
    try {
        tv::loadImage(file.path, image, message);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
