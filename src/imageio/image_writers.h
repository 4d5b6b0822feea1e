// Writers of the common image formats through the format libraries: TIFF (16 or 8 bits a sample, Deflate, LZW
// or uncompressed, BigTIFF past 4 GiB), PNG (16 or 8 bits), JPEG and WebP (8 bits), each carrying what of the
// metadata its format holds. Every file is written in full beside its target and renamed over it, so an
// existing file is untouched on any failure and nothing is left behind (a cancelled job included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/tiff_writer.h"

namespace tv {

enum class ImageFormat { Tiff, Png, Jpeg, Webp };
enum class TiffCompression { None, Deflate, Lzw };

struct WriteOptions {
    ImageFormat format = ImageFormat::Tiff;
    int depth = 16;  // bits a sample: 8 or 16 (JPEG and WebP hold 8 only)
    TiffCompression compression = TiffCompression::Deflate;
    int quality = 95;  // JPEG and WebP, 1 to 100
};

// The format a file name asks for by its extension, case ignored: .tif/.tiff, .png, .jpg/.jpeg, .webp. False for
// any other name.
bool formatOfPath(const std::string& path, ImageFormat& format);

// The format's name as a person reads it ("TIFF", "PNG", "JPEG", "WebP").
const char* formatName(ImageFormat format);

// Whether the format holds samples of that many bits.
bool formatHoldsDepth(ImageFormat format, int depth);

// A 16-bit sample as the nearest 8-bit one: round(v * 255 / 65535).
inline uint8_t to8Bit(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) * 255u + 32767u) / 65535u); }

// Writes image to path in options' format with metadata; false with an English message on any failure (the
// format's size limits, a file that cannot be created, a full disk).
bool writeImageFile(const std::string& path, const Image16& image, const OutputMetadata& metadata,
                    const WriteOptions& options, std::string& message);

}  // namespace tv
