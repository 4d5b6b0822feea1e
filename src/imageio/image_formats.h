// The formats the writers write, by name: what a file name asks for, what each format holds, and the options a
// file is written with. No format library is reached from here.
#pragma once

#include <string>

namespace tv {

enum class ImageFormat { Tiff, Png, Jpeg, Webp };
enum class TiffCompression { None, Deflate, Lzw };

struct WriteOptions {
    ImageFormat format = ImageFormat::Tiff;
    int depth = 16;  // bits a sample: 8 or 16 (JPEG and WebP hold 8 only)
    TiffCompression compression = TiffCompression::Deflate;
    int quality = 95;  // JPEG and WebP, 1 to 100
    // One grey channel, the image's first sample of each pixel (an image whose three samples are equal); WebP,
    // which has no grey images, is written in colour.
    bool grey = false;
    // An existing file at the path is replaced; without, one that appeared since the caller looked stays, and the
    // write fails.
    bool replace = true;
};

// The format a file name asks for by its extension, case ignored: .tif/.tiff, .png, .jpg/.jpeg, .webp. False for
// any other name.
bool formatOfPath(const std::string& path, ImageFormat& format);

// A file name's extension in lower case, with its dot ("" when it has none).
std::string lowerExtension(const std::string& path);

// The format's name as a person reads it ("TIFF", "PNG", "JPEG", "WebP").
const char* formatName(ImageFormat format);

// Whether the format holds samples of that many bits.
bool formatHoldsDepth(ImageFormat format, int depth);

}  // namespace tv
