// Writers of the sample generator's frames in the forms a stack comes in: 8-bit TIFF, JPEG (quality 92), an
// uncompressed DNG of the image under an RGGB colour filter array, 16-bit PNG; and the engine's own 16-bit TIFF.
#pragma once

#include <string>

#include "imageio/image.h"

namespace samples {

// Writes img as kind ("tiff16", "tiff8", "png", "jpeg" or "dng"); false when the file cannot be written.
bool writeFrame(const std::string& kind, const std::string& path, const tv::Image16& img);

}  // namespace samples
