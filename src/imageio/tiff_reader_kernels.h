// Row conversions of the own TIFF reader, one per sample layout. Integer-only, so every path (the
// compiler's vector loops and the plain ones) gives the same samples.
#pragma once

#include <cstdint>

namespace tv {

using RowConverter = void (*)(const uint8_t* src, uint16_t* dst, int32_t width);

// bits 8 or 16, samples 1, 3 or 4, file byte order. nullptr when the file's bytes already are the image's
// samples (16-bit RGB in host byte order), so they can be read in place.
RowConverter selectRowConverter(uint16_t bits, uint16_t samplesPerPixel, bool bigEndian);

}  // namespace tv
