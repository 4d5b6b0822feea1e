// Prints the PSNR (dB, 16-bit full scale) of each image against a reference, with a border of the given
// width ignored. An image smaller than the reference (a cropped result) is compared with the part of the
// reference it matches best: the offset is found on a sparse grid of pixels, then the PSNR taken over all.
// Usage: image_psnr REFERENCE [--border N] IMAGE...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/loader.h"

namespace {

// Mean squared difference of img against ref placed at (dx, dy), every step-th pixel inside the border.
double meanSquare(const tv::Image16& ref, const tv::Image16& img, int dx, int dy, int border, int step) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: image_psnr REFERENCE [--border N] IMAGE...\n");
        return 2;
    }
    tv::Image16 ref, img;
    std::string message;
    if (!tv::loadImage(argv[1], ref, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    int border = 0, first = 2;
    if (std::string(argv[2]) == "--border" && argc > 3) border = std::atoi(argv[3]), first = 4;
    for (int a = first; a < argc; ++a) {
        if (!tv::loadImage(argv[a], img, message) || img.width > ref.width || img.height > ref.height) {
            std::fprintf(stderr, "cannot compare %s\n", argv[a]);
            return 1;
        }
        int bestX = 0, bestY = 0;
        double best = -1;
        for (int dy = 0; dy <= ref.height - img.height; ++dy)
            for (int dx = 0; dx <= ref.width - img.width; ++dx) {
                const double m = meanSquare(ref, img, dx, dy, border, 61);
                if (best < 0 || m < best) best = m, bestX = dx, bestY = dy;
            }
        const double mse = meanSquare(ref, img, bestX, bestY, border, 1);
        std::printf("%s\t%.2f dB\n", argv[a], 10 * std::log10(65535.0 * 65535.0 / std::max(mse, 1e-12)));
    }
    return 0;
}
