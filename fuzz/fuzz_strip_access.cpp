// libFuzzer harness of the strip index and row-range reads.
#include "fuzz_input.h"
#include "imageio/strip_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    tv::TiffStripIndex index;
    if (!tv::buildStripIndex(file.path, index)) return 0;
    tv::Image16 rows;
    tv::Problem message;
    const int32_t h = index.height;
    tv::readStripRows(index, 0, h, rows, message);
    // A range inside the image: h = 9 passes 3 and 5. A height of 1 passes 0 and 2, which reaches
    // past the only row.
    tv::readStripRows(index, h / 3, h / 3 + 2, rows, message);
    return 0;
}
