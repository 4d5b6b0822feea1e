// The format decoders behind decodeWithPlatform, one per library, and what they share.
#pragma once

#include <cstdint>
#include <string>

#include "imageio/frame_budget.h"
#include "imageio/image.h"

namespace tv::decode {

bool decodeRaw(const std::string& path, Image16& image);
bool decodeTiffLibrary(const std::string& path, Image16& image);
bool decodeJpeg(const std::string& path, Image16& image);
bool decodePng(const std::string& path, Image16& image);
bool decodeWebp(const std::string& path, Image16& image);
bool decodeHeif(const std::string& path, Image16& image);

inline bool validSize(int64_t width, int64_t height) { return frameFits(width, height); }

// Whether compressedBytes can decode to rawBytes when the compression expands a byte into at most maxRatio bytes.
// A tiny file that claims a huge image is refused with this before any image is sized.
inline bool canHold(uint64_t compressedBytes, uint64_t rawBytes, uint64_t maxRatio) {
    return compressedBytes >= rawBytes / maxRatio;
}

// Colour sample c composited over black with alpha a, both 16-bit: round(c * a / 65535).
inline uint16_t overBlack(uint32_t c, uint32_t a) { return static_cast<uint16_t>((c * a + 32767u) / 65535u); }

// One row of 8-bit pixels with `channels` samples (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) into RGB16.
void storeRow8(const uint8_t* src, int channels, uint16_t* dst, int32_t width);
// Same for 16-bit host-order samples.
void storeRow16(const uint16_t* src, int channels, uint16_t* dst, int32_t width);

// For a decoder that sized the image without clearing it and then stopped early: the rows from `row` on are
// cleared, so that they hold zeros, never what the image held before.
void clearRowsFrom(Image16& image, int64_t row);

}  // namespace tv::decode
