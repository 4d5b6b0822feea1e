// Helpers of the sample and comparison tools: where a smaller (cropped) result sits in a reference image, and
// a PNG writer.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdio>
#include <functional>

#include "imageio/image.h"

namespace compare {

// Mean squared difference of img against ref placed at (dx, dy), every step-th pixel inside the border.
inline double meanSquare(const tv::Image16& ref, const tv::Image16& img, int dx, int dy, int border, int step) {
    double sum = 0;
    size_t count = 0;
    for (int y = border; y < img.height - border; y += step)
        for (int x = border; x < img.width - border; x += step)
            for (int c = 0; c < 3; ++c) {
                const double d = double(ref.samples[(size_t(y + dy) * ref.width + x + dx) * 3 + c]) -
                                 img.samples[(size_t(y) * img.width + x) * 3 + c];
                sum += d * d, ++count;
            }
    return count ? sum / double(count) : 0.0;
}

struct Offset {
    int dx = 0, dy = 0;
};

// The offset of img (no larger than ref) in ref that matches best on a sparse grid of pixels.
inline Offset bestOffset(const tv::Image16& ref, const tv::Image16& img, int border) {
    Offset best;
    double least = -1;
    for (int dy = 0; dy <= ref.height - img.height; ++dy)
        for (int dx = 0; dx <= ref.width - img.width; ++dx) {
            const double m = meanSquare(ref, img, dx, dy, border, 61);
            if (least < 0 || m < least) least = m, best = {dx, dy};
        }
    return best;
}

// Writes a w x h RGB PNG of 8 or 16 bits a sample; row(y) gives row y (16-bit samples in the machine's order).
inline bool writePng(const char* path, int w, int h, int bits, const std::function<const void*(int)>& row) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, bits, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    if (bits == 16) png_set_swap(png);
    for (int y = 0; y < h; ++y) png_write_row(png, static_cast<png_const_bytep>(row(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

}  // namespace compare
