// Prints the PSNR (dB, 16-bit full scale) of each image against a reference, with a border of the given
// width ignored. An image smaller than the reference (a cropped result) is compared with the part of the
// reference it matches best: the offset is found on a sparse grid of pixels, then the PSNR taken over all.
// Usage: image_psnr REFERENCE [--border N] IMAGE...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_compare.h"
#include "imageio/loader.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: image_psnr REFERENCE [--border N] IMAGE...\n");
        return 2;
    }
    tv::Image16 ref, img;
    tv::Problem message;
    if (!tv::loadImage(argv[1], ref, message)) {
        std::fprintf(stderr, "%s\n", tv::describe(message).c_str());
        return 1;
    }
    int border = 0, first = 2;
    if (std::string(argv[2]) == "--border" && argc > 3) border = std::atoi(argv[3]), first = 4;
    for (int a = first; a < argc; ++a) {
        if (!tv::loadImage(argv[a], img, message) || img.width > ref.width || img.height > ref.height) {
            std::fprintf(stderr, "cannot compare %s\n", argv[a]);
            return 1;
        }
        const compare::Offset at = compare::bestOffset(ref, img, border);
        const double mse = compare::meanSquare(ref, img, at.dx, at.dy, border, 1);
        std::printf("%s\t%.2f dB\n", argv[a], 10 * std::log10(65535.0 * 65535.0 / std::max(mse, 1e-12)));
    }
    return 0;
}
