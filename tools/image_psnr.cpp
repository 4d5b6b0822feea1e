// Prints the PSNR (dB, 16-bit full scale) of each image against a reference, with a border of the given
// width ignored. Usage: image_psnr REFERENCE [--border N] IMAGE...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/loader.h"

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
        if (!tv::loadImage(argv[a], img, message) || img.width != ref.width || img.height != ref.height) {
            std::fprintf(stderr, "cannot compare %s\n", argv[a]);
            return 1;
        }
        double sum = 0;
        size_t count = 0;
        for (int y = border; y < ref.height - border; ++y)
            for (int x = border; x < ref.width - border; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * ref.width + x) * 3 + c;
                    const double d = double(ref.samples[i]) - img.samples[i];
                    sum += d * d, ++count;
                }
        const double mse = sum / double(count);
        std::printf("%s\t%.2f dB\n", argv[a], 10 * std::log10(65535.0 * 65535.0 / std::max(mse, 1e-12)));
    }
    return 0;
}
