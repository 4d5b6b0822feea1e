// libFuzzer harness of the own TIFF reader.
#include "fuzz_input.h"
#include "imageio/tiff_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    tv::Image16 image;
    tv::readTiff(file.path, image);
    return 0;
}
