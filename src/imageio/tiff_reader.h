// The engine's own reader for the common input: uncompressed, strip-organised, interleaved, upright
// TIFF with 8- or 16-bit unsigned samples, grey (BlackIsZero) or RGB(A). Everything else is declined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/tiff_layout.h"

namespace tv {

// True with image filled when the file is of the accepted family; plain false (no message) otherwise,
// and the image must then not be used. Only memory exhaustion throws.
bool readTiff(const std::string& path, Image16& image);

}  // namespace tv
