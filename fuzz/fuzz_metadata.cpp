// libFuzzer harness of the metadata capture, followed by writing the captured record into a header.
#include "fuzz_input.h"
#include "imageio/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file(data, size);
    tv::OutputMetadata metadata;
    tv::captureMetadata(file.path, metadata);
    tv::Image16 image;
    image.reset(1, 1);
    tv::buildTiffHeader(image, metadata);
    return 0;
}
