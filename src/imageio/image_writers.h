// Writers of the common image formats through the format libraries: TIFF (16 or 8 bits a sample, Deflate, LZW
// or uncompressed, BigTIFF past 4 GiB), PNG (16 or 8 bits), JPEG and WebP (8 bits), each carrying what of the
// metadata its format holds. Every file is written in full beside its target and renamed over it, so an
// existing file is untouched on any failure and nothing is left behind (a cancelled job included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/problem.h"
#include "imageio/image.h"
#include "imageio/image_formats.h"
#include "imageio/tiff_writer.h"

namespace tv {

// A 16-bit sample as the nearest 8-bit one: round(v * 255 / 65535).
inline uint8_t to8Bit(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) * 255u + 32767u) / 65535u); }

// Writes image to path in options' format with metadata; false with problem set on any failure (EmptyImage,
// FormatLimit for the format's size limits, OutputNotCreated, OutputDiskError, OutputNotReplaced, EncoderFailed).
bool writeImageFile(const std::string& path, const Image16& image, const OutputMetadata& metadata,
                    const WriteOptions& options, Problem& problem);

}  // namespace tv
