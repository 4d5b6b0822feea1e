// The single way frames enter the engine: the own TIFF reader first, the format libraries behind it.
#pragma once

#include <string>

#include "base/problem.h"
#include "imageio/image.h"

namespace tv {

// True with image filled, or false with problem set: NoSuchInput (no such path) or UnreadableInput (nothing could
// decode it). Nothing is printed by any decoder.
bool loadImage(const std::string& path, Image16& image, Problem& problem);

// Whether path is a file this process may read, without opening it: NoSuchInput, or UnreadableInput (not a file,
// no permission, a loop of links, a name too long: the system's text in detail) when it is not.
bool inputCanBeRead(const std::string& path, Problem& problem);

// Decodes the first image of a TIFF (through the raw decoder first, then libtiff), camera RAW, JPEG, PNG,
// WebP or HEIF file as stored (no orientation applied) into 16-bit RGB: 8-bit sources scaled by 257,
// floats clamped to 0..1, RGB values unconverted, other colour models converted to RGB, transparency
// composited over black. Sizes 1..65536. Plain false on any failure, a truncated file included.
bool decodeWithPlatform(const std::string& path, Image16& image);

}  // namespace tv
