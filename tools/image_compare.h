// Helpers of the comparison tools: where a smaller (cropped) result sits in a reference image.
#pragma once

#include <cstddef>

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

}  // namespace compare
