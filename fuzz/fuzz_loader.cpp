// libFuzzer harness of the loader as a whole: the own TIFF reader and every format library behind it.
#include "fuzz_input.h"
#include "imageio/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    tv::Image16 image;
    std::string message;
    tv::loadImage(file.path, image, message);
    return 0;
}
